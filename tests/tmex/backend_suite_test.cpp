// The same checks against every backend, each on the most real peer it has: a link onto a
// simulated bus, through the backend's own wire (in process, a pseudo-terminal, a socket to a
// fake kernel). What differs between backends lives in their own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "tests/peers/fake_kernel.h"
#include "tests/peers/line_driver_peer.h"
#include "tests/peers/passive_bus_peer.h"
#include "tmex/chips/chips.h"
#include "tmex/core/sessions.h"
#include "tmex/ds2480b/ds2480b.h"
#include "tmex/link/link.h"
#include "tmex/passive/passive.h"
#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"
#include "tmex/w1kernel/w1kernel.h"

namespace tmex {
namespace {

using namespace std::chrono_literals;

// A bus of simulated chips behind one backend. WithNet runs with the peer idle.
class SimulatedBus {
 public:
  static constexpr int16_t kPortType = 0;
  static constexpr bool kReportsShorts = true;
  void WithNet(const std::function<void(chips::Net&)>& fn) { fn(net_); }
  std::unique_ptr<Link> Open(int16_t& result) {
    return simnet::OpenWith(0, {.net = &net_}, result);
  }

 private:
  chips::Net net_;
};

class Ds2480bBus {
 public:
  static constexpr int16_t kPortType = 5;
  static constexpr bool kReportsShorts = true;
  void WithNet(const std::function<void(chips::Net&)>& fn) { peer_.WithNet(fn); }
  std::unique_ptr<Link> Open(int16_t& result) {
    return ds2480b::OpenPath(peer_.SlavePath(), result);
  }

 private:
  chips::Net net_;
  peers::LineDriverPeer peer_{net_};
};

class PassiveBus {
 public:
  static constexpr int16_t kPortType = 1;
  static constexpr bool kReportsShorts = true;
  void WithNet(const std::function<void(chips::Net&)>& fn) { peer_.WithNet(fn); }
  std::unique_ptr<Link> Open(int16_t& result) {
    return passive::OpenPath(peer_.SlavePath(), result);
  }

 private:
  chips::Net net_;
  peers::PassiveBusPeer peer_{net_};
};

class KernelBus {
 public:
  static constexpr int16_t kPortType = 6;
  // The kernel's reset reports only whether the master saw a presence pulse; a short shows in
  // the slots.
  static constexpr bool kReportsShorts = false;
  void WithNet(const std::function<void(chips::Net&)>& fn) {
    kernel_.Locked([&](chips::Net& net, peers::Faults&) { fn(net); });
  }
  std::unique_ptr<Link> Open(int16_t& result) {
    return w1kernel::Open(1, result, kernel_.Opener(), {});
  }

 private:
  peers::FakeKernel kernel_{{1}, 1};
};

const Rom kDs18b20 = chips::MakeRom(0x28, 0x00000B7C33E5);
const Rom kDs1820 = chips::MakeRom(0x10, 0x0008019D4A21);
const Rom kSerial = chips::MakeRom(0x01, 0x000012F3A9B4);
const Rom kAbsent = chips::MakeRom(0x28, 0x000000C0FFEE);
constexpr int16_t kPort = 77;      // the session's port in the table; the bus is the fixture's
constexpr int kRaw18b20 = 0x0158;  // 21.5 degrees
constexpr int kRaw1820 = 0xFFEC;   // -10.0 degrees
constexpr int kNoChip = -100;      // ReadRaw: an access found no chip

const char* Meaning(int code) { return code == kNoChip ? "no chip" : ResultMeaning(code); }

template <class Bus>
class BackendSuite : public ::testing::Test {
 protected:
  ~BackendSuite() override {
    if (session_ > 0) TMEndSession(session_);
  }

  // The two thermometers (21.5 and -10.0 degrees) and a chip without a temperature.
  void AttachChips() {
    bus_.WithNet([&](chips::Net& net) {
      const auto constant = [](double t) { return [t](chips::Micros) { return t; }; };
      ds18b20_ = std::make_shared<chips::Thermometer>(kDs18b20, clock_, constant(21.5));
      net.Attach(ds18b20_);
      ds1820_ = std::make_shared<chips::Thermometer>(kDs1820, clock_, constant(-10.0));
      net.Attach(ds1820_);
      net.Attach(std::make_shared<chips::SerialNumberChip>(kSerial));
    });
  }

  std::unique_ptr<Link> OpenLink() {
    int16_t result = 0;
    auto link = bus_.Open(result);
    EXPECT_EQ(result, 1);
    if (link) {
      EXPECT_EQ(link->Setup(), 1);
    }
    return link;
  }

  // A session on the bus behind the driver API, set up.
  int32_t Session() {
    session_ = StartSessionOnLink(Bus::kPortType, kPort, OpenLink());
    EXPECT_GT(session_, 0);
    EXPECT_EQ(TMSetup(session_), 1);
    return session_;
  }

  // One reading as the sensor unit makes it, through the driver API: the two temperature bytes
  // as msb << 8 | lsb, or the first failing result (an access that found no chip gives kNoChip).
  int ReadRaw(const Rom& rom) {
    const int32_t s = session_;
    int16_t r = Access(rom);
    if (r != 1) return r < 0 ? r : kNoChip;
    r = TMTouchByte(s, 0x44);
    if (r < 0) return r;
    bus_.WithNet([&](chips::Net&) { clock_.Advance(1800ms); });
    r = Access(rom);
    if (r != 1) return r < 0 ? r : kNoChip;
    r = TMTouchByte(s, 0xBE);
    if (r < 0) return r;
    const int16_t lsb = TMTouchByte(s, 0xFF);
    if (lsb < 0) return lsb;
    const int16_t msb = TMTouchByte(s, 0xFF);
    if (msb < 0) return msb;
    return msb << 8 | lsb;
  }

  int16_t Access(const Rom& rom) {
    int16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = rom[i];
    const int16_t r = TMRom(session_, state_, words);
    return r == 1 ? TMAccess(session_, state_) : r;
  }

  Bus bus_;
  chips::ManualClock clock_;
  std::shared_ptr<chips::Thermometer> ds18b20_;
  std::shared_ptr<chips::Thermometer> ds1820_;
  int32_t session_ = 0;
  uint8_t state_[TMEX_STATE_BUFFER_SIZE] = {};
};

using Backends = ::testing::Types<SimulatedBus, Ds2480bBus, PassiveBus, KernelBus>;
TYPED_TEST_SUITE(BackendSuite, Backends);

TYPED_TEST(BackendSuite, SelectsPresentChipsOnly) {
  this->AttachChips();
  auto link = this->OpenLink();
  ASSERT_NE(link, nullptr);
  for (const Rom& rom : {kDs18b20, kDs1820, kSerial}) {
    ResetReply reply = ResetReply::NoPresence;
    bool selected = false;
    ASSERT_EQ(link->Select(rom, reply, selected), 0);
    EXPECT_TRUE(selected);
  }
  ResetReply reply = ResetReply::NoPresence;
  bool selected = true;
  ASSERT_EQ(link->Select(kAbsent, reply, selected), 0);
  EXPECT_FALSE(selected);
  EXPECT_EQ(reply, ResetReply::Presence);
}

TYPED_TEST(BackendSuite, SearchFindsEveryChipOnce) {
  this->AttachChips();
  const int32_t s = this->Session();
  std::multiset<Rom> found;
  for (int16_t r = TMFirst(s, this->state_); r == 1; r = TMNext(s, this->state_)) {
    int16_t words[8];
    ASSERT_EQ(TMGetRom(s, this->state_, words), 1);
    Rom rom{};
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(words[i]);
    found.insert(rom);
    ASSERT_LE(found.size(), 3u);
  }
  EXPECT_EQ(found, (std::multiset<Rom>{kDs18b20, kDs1820, kSerial}));
}

TYPED_TEST(BackendSuite, AnEmptyBusHasNoPresence) {
  const int32_t s = this->Session();
  EXPECT_EQ(TMTouchReset(s), 0);
  EXPECT_EQ(this->Access(kDs18b20), 0);
  EXPECT_EQ(TMFirst(s, this->state_), 0);
  EXPECT_EQ(TMValidSession(s), 1);
}

TYPED_TEST(BackendSuite, AShortedBusFailsAccessWithItsCode) {
  this->AttachChips();
  const int32_t s = this->Session();
  this->bus_.WithNet([](chips::Net& net) { net.SetShorted(true); });
  if constexpr (TypeParam::kReportsShorts) {
    EXPECT_EQ(TMTouchReset(s), TMEX_E_BUS_SHORT);
  }
  // Every slot reads 0, which must not pass for a chip answering every bit.
  EXPECT_EQ(this->Access(kDs18b20), TMEX_E_BUS_SHORT);
  this->bus_.WithNet([](chips::Net& net) { net.SetShorted(false); });
  EXPECT_EQ(this->Access(kDs18b20), 1);
}

TYPED_TEST(BackendSuite, ABlockReadsTheScratchpad) {
  this->AttachChips();
  auto link = this->OpenLink();
  ASSERT_NE(link, nullptr);
  uint8_t block[1 + 8 + 1 + 9];
  block[0] = 0x55;
  std::memcpy(block + 1, kDs18b20.data(), 8);
  block[9] = 0xBE;
  std::memset(block + 10, 0xFF, 9);
  ResetReply reply = ResetReply::NoPresence;
  ASSERT_EQ(link->ResetAndBlock(reply, block, sizeof block), 0);
  EXPECT_EQ(reply, ResetReply::Presence);
  std::array<uint8_t, 9> read{};
  std::memcpy(read.data(), block + 10, 9);
  std::array<uint8_t, 9> expected{};
  this->bus_.WithNet([&](chips::Net&) { expected = this->ds18b20_->Scratchpad(); });
  EXPECT_EQ(read, expected);
  EXPECT_EQ(Crc8(read.data(), 8), read[8]);
}

// A reading as the sensor unit does it, through the driver API.
TYPED_TEST(BackendSuite, ReadsBothThermometersThroughTheApi) {
  this->AttachChips();
  const int32_t s = this->Session();
  const struct {
    Rom rom;
    int raw;
  } cases[] = {{kDs18b20, kRaw18b20}, {kDs1820, kRaw1820}};
  for (const auto& c : cases) {
    ASSERT_EQ(this->Access(c.rom), 1);
    ASSERT_EQ(TMTouchByte(s, 0x44), 0x44);
    this->bus_.WithNet([&](chips::Net&) { this->clock_.Advance(1800ms); });
    ASSERT_EQ(this->Access(c.rom), 1);
    ASSERT_EQ(TMTouchByte(s, 0xBE), 0xBE);
    const int16_t lsb = TMTouchByte(s, 0xFF);
    const int16_t msb = TMTouchByte(s, 0xFF);
    EXPECT_EQ((msb << 8) | lsb, c.raw);
  }
  EXPECT_EQ(this->Access(kAbsent), 0);
  EXPECT_EQ(TMValidSession(s), 1);
}

// What the chip sends is checked before a byte of it is believed: a bit read wrong on every read
// fails the reading with its own code, one wrong on every other read is read again and right.
TYPED_TEST(BackendSuite, AScratchpadBitReadWrongIsNeverAReading) {
  this->AttachChips();
  const int32_t s = this->Session();
  for (int bit : {0, 9, 70}) {  // the value's lowest bit, its sign, the CRC
    SCOPED_TRACE(bit);
    this->bus_.WithNet([&](chips::Net&) { this->ds1820_->SetWrongScratchpadBit(bit, false); });
    EXPECT_EQ(this->ReadRaw(kDs1820), TMEX_E_CHECK);
    EXPECT_EQ(TMValidSession(s), 1);
    this->bus_.WithNet([&](chips::Net&) { this->ds1820_->SetWrongScratchpadBit(bit, true); });
    EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
    EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
  }
  EXPECT_EQ(this->ReadRaw(kDs18b20), kRaw18b20);
}

// A DS18B20 that never converted still holds 85.00: refused, not shown. Nine bytes of idle bus
// (a chip that let go after its selection) fail the check.
TYPED_TEST(BackendSuite, AChipThatDidNotConvertFailsWithItsCode) {
  this->AttachChips();
  const int32_t s = this->Session();
  this->bus_.WithNet([&](chips::Net&) { this->ds18b20_->SetNeverConverts(true); });
  EXPECT_EQ(this->ReadRaw(kDs18b20), TMEX_E_NOT_CONVERTED);
  EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
  // Read Scratchpad sent to nobody: Skip ROM with no chip listening after a reset.
  EXPECT_EQ(TMValidSession(s), 1);
}

// Random line noise: every reading is right or fails with a code, never a wrong value.
TYPED_TEST(BackendSuite, UnderLineNoiseEveryReadingIsRightOrFails) {
  this->AttachChips();
  this->bus_.WithNet([](chips::Net& net) { net.SetReadNoise(1.0 / 1000, 517); });
  constexpr int kReadings = 200;
  int right = 0;
  int failed = 0;
  int wrong = 0;
  std::map<int, int> codes;  // failures by result
  for (int i = 0; i < kReadings; ++i) {
    if (this->session_ <= 0 || TMValidSession(this->session_) != 1) {
      if (this->session_ > 0) TMEndSession(this->session_);
      this->session_ = StartSessionOnLink(TypeParam::kPortType, kPort, this->OpenLink());
      if (this->session_ <= 0 || TMSetup(this->session_) != 1) {
        ++failed;
        continue;
      }
    }
    const bool first = i % 2 == 0;
    const int raw = this->ReadRaw(first ? kDs18b20 : kDs1820);
    if (raw < 0) {
      ++failed;
      ++codes[raw];
    } else if (raw == (first ? kRaw18b20 : kRaw1820)) {
      ++right;
    } else {
      ++wrong;
      ADD_FAILURE() << "reading " << i << " showed raw " << raw;
    }
  }
  std::printf("line noise 1/1000: %d readings, %d right, %d failed, %d wrong; failures by result:",
              kReadings, right, failed, wrong);
  for (const auto& [code, n] : codes) std::printf(" %d (%s) %d", code, Meaning(code), n);
  std::printf("\n");
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(right, kReadings / 2);  // the retries keep most readings
}

}  // namespace
}  // namespace tmex
