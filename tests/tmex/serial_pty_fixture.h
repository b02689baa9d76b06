// A serial backend's session on a pseudo-terminal with a simulated adapter (Peer) behind it, and
// whole readings through the sensor unit on it: what the DS2480B and passive-adapter tests
// share. Each backend's fixture says how it opens a link.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "sensor/sensor.h"
#include "tests/support/faulty_chips.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sessions.h"
#include "tests/support/stuck_output.h"
#include "tests/support/ticks.h"
#include "tmex/chips/chips.h"
#include "tmex/serial/serial.h"
#include "tmex/tmex.h"

namespace tmex::testing {

inline constexpr int16_t kPtyPort = 3;  // the port number the peer's session holds
// What every fault must stay within: a hang check, not a speed goal.
inline constexpr std::chrono::seconds kHangBound{3};

// Ends the session it holds, whatever the test did.
struct Session {
  int32_t handle;
  explicit Session(int32_t h) : handle(h) {}
  ~Session() {
    if (handle > 0) TMEndSession(handle);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Time taken by fn.
template <class Fn>
std::chrono::steady_clock::duration Timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - start;
}

// A fault of Peer that strikes in the middle of a reading, and the code it must give.
template <class Peer>
struct MidReadingFault {
  const char* name;
  typename Peer::Fault fault;
  typename Peer::Trigger trigger;
  int16_t expected;
};
template <class Peer>
void PrintTo(const MidReadingFault<Peer>& f, std::ostream* os) {
  *os << f.name;
}

template <class Peer, int16_t PortType>
class SerialPtyFixture : public ::testing::Test {
 protected:
  std::shared_ptr<test_support::FaultyThermometer> AddThermometer(const Rom& rom, double celsius) {
    auto chip = std::make_shared<test_support::FaultyThermometer>(
        rom, clock_, [celsius](chips::Micros) { return celsius; });
    net_.Attach(chip);
    return chip;
  }

  // A thermometer on manual_, the clock the test drives: RawReading's conversion wait takes no
  // real time.
  void AddManualThermometer(const Rom& rom, double celsius) {
    net_.Attach(std::make_shared<chips::Thermometer>(rom, manual_,
                                                     [celsius](chips::Micros) { return celsius; }));
  }

  // Starts the peer with the chips attached so far; the link's counts start over with it.
  void StartPeer(typename Peer::Options options = {}) {
    peer_.reset();
    stats_ = {};
    peer_ = std::make_unique<Peer>(net_, options);
  }

  // The backend's link on the peer's pseudo-terminal, counting into stats_.
  virtual std::unique_ptr<Link> OpenLink(const std::string& path, int16_t& result) = 0;

  // A session on the peer's port, held as port kPtyPort of the type: a handle, 0 when the port
  // is busy, or the negative result of opening it.
  int32_t StartSession() {
    int16_t result = 0;
    auto link = OpenLink(peer_->SlavePath(), result);
    if (!link) return result;
    return test_support::StartSessionOnLink(PortType, kPtyPort, std::move(link));
  }

  // A session on the peer, set up.
  int32_t OpenAndSetup() {
    const int32_t h = StartSession();
    EXPECT_GT(h, 0);
    EXPECT_EQ(TMSetup(h), 1);
    return h;
  }

  // The adapter fails as fault says during a reading's selection: the selection (or Convert T
  // after it) returns the fault's code in bounded time, and the session is no longer valid.
  template <class Fault>
  void ExpectFailsMidReading(const Rom& chip, const Fault& fault) {
    AddThermometer(chip, 20.0);
    StartPeer();
    Session s(OpenAndSetup());
    // An adapter that stops taking data at once leaves what is sent queued for good.
    std::optional<test_support::StuckOutput> stuck;
    if (fault.fault == Peer::Fault::Stall && fault.trigger.kind == Peer::Trigger::Kind::Now) {
      stuck.emplace(peer_->SlavePath());
    }
    // The selection that searches: its reset, the check's slots, then Match ROM's reset.
    peer_->Arm(fault.fault, fault.trigger);
    int16_t r = 0;
    EXPECT_LT(Timed([&] {
                r = Select(s.handle, chip);
                if (r == 1) r = TMTouchByte(s.handle, 0x44);
              }),
              kHangBound);
    EXPECT_EQ(r, fault.expected);
    EXPECT_NE(TMValidSession(s.handle), 1);
    EXPECT_EQ(TMTouchByte(s.handle, 0xFF), fault.expected);  // stays failed, answers at once
    // Nothing the adapter did not take holds up the end of the session.
    EXPECT_LT(Timed([&] { EXPECT_EQ(TMEndSession(std::exchange(s.handle, 0)), 1); }),
              std::chrono::milliseconds(500));
    if (stuck) {
      EXPECT_EQ(stuck->WaitsWhileQueued(), 0);
    }
  }

  int16_t Select(int32_t h, const Rom& rom) {
    int16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = rom[i];
    const int16_t r = TMRom(h, state_, words);
    return r == 1 ? TMAccess(h, state_) : r;
  }

  // The driver calls of a reading of a chip on manual_, the conversion's wait passed on that
  // clock: the raw temperature, or the first result that was not as it should be.
  int RawReading(int32_t h, const Rom& rom) {
    if (const int16_t r = Select(h, rom); r != 1) return r;
    if (const int16_t r = TMTouchByte(h, 0x44); r != 0x44) return r;
    peer_->WithNet([&](chips::Net&) { manual_.Advance(std::chrono::milliseconds(1800)); });
    if (const int16_t r = Select(h, rom); r != 1) return r;
    if (const int16_t r = TMTouchByte(h, 0xBE); r != 0xBE) return r;
    const int16_t lsb = TMTouchByte(h, 0xFF);
    const int16_t msb = TMTouchByte(h, 0xFF);
    if (lsb < 0 || msb < 0) return std::min(lsb, msb);
    return (msb << 8) | lsb;
  }

  chips::SteadyClock clock_;
  test_support::ManualClock manual_;
  test_support::FaultyNet net_;
  std::unique_ptr<Peer> peer_;
  serial::LinkStats stats_;
  uint8_t state_[TMEX_STATE_BUFFER_SIZE] = {};
};

// Whole readings through the sensor unit on Fixture's peer.
template <class Fixture>
class SensorReadings : public Fixture {
 protected:
  struct Reading {
    uint8_t sessionStatus = 0xFF;
    int16_t setup = 0;
    uint8_t msb = 0, lsb = 0;
    SensorStatus status = 0xFF;
    DriverResult driverResult = 12345;
  };

  // The session as DMLEstablishSession would start it, but on the peer's port.
  Reading Read(const Rom& rom) {
    Reading r;
    const int32_t handle = this->StartSession();
    r.setup = handle > 0 ? TMSetup(handle) : int16_t{0};
    r.sessionStatus = r.setup == 1 ? 0 : 2;
    if (r.sessionStatus == 0) {
      // The chips convert in real time; the wait sleeps instead of spinning, so the peer's
      // thread gets the processor.
      DMLReadTture(r.msb, r.lsb, r.status, r.driverResult, handle, rom,
                   test_support::SleepingTicks);
    }
    if (r.sessionStatus != 0 && handle > 0) TMEndSession(handle);
    return r;
  }
};

}  // namespace tmex::testing
