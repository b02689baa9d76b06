// A DS2480B backend session on a pseudo-terminal with a simulated line driver behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tmex/chips/chips.h"
#include "tmex/core/sessions.h"
#include "tmex/ds2480b/ds2480b.h"
#include "tmex/peers/line_driver_peer.h"
#include "tmex/tmex.h"

namespace tmex::ds2480b::testing {

using peers::LineDriverPeer;

inline constexpr int16_t kPortType = 5;
inline constexpr int16_t kPort = 3;  // the peer's pseudo-terminal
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

class PtyFixture : public ::testing::Test {
 protected:
  std::shared_ptr<chips::Thermometer> AddThermometer(const Rom& rom, double celsius) {
    auto chip = std::make_shared<chips::Thermometer>(rom, clock_,
                                                     [celsius](chips::Micros) { return celsius; });
    net_.Attach(chip);
    return chip;
  }

  // Starts the peer with the chips attached so far and points port kPort at it.
  void StartPeer() { StartPeer(LineDriverPeer::Options{}); }
  void StartPeer(LineDriverPeer::Options options) {
    peer_ = std::make_unique<LineDriverPeer>(net_, options);
  }

  // A session on the peer's port, held as port kPort of the type: a handle, 0 when the port is
  // busy, or the negative result of opening it.
  int32_t StartSession() {
    int16_t result = 0;
    auto link = OpenPath(peer_->SlavePath(), result, {.switchWait = switchWait_, .stats = &stats_});
    if (!link) return result;
    return StartSessionOnLink(kPortType, kPort, std::move(link));
  }

  // A session on the peer, set up.
  int32_t OpenAndSetup() {
    const int32_t h = StartSession();
    EXPECT_GT(h, 0);
    EXPECT_EQ(TMSetup(h), 1);
    return h;
  }

  static int16_t Select(int32_t h, const Rom& rom, uint8_t* state) {
    int16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = rom[i];
    const int16_t r = TMRom(h, state, words);
    if (r != 1) return r;
    return TMAccess(h, state);
  }

  chips::SteadyClock clock_;
  chips::Net net_;
  std::unique_ptr<LineDriverPeer> peer_;
  LinkStats stats_;
  // The peer is a thread, not a chip: on a loaded machine it may read the rate command later than
  // a line driver would, and it must have read it before the backend stops waiting for its
  // answer. As long as any answer may take.
  std::chrono::milliseconds switchWait_{250};
  uint8_t state_[TMEX_STATE_BUFFER_SIZE] = {};
};

// Time taken by fn.
template <class Fn>
std::chrono::steady_clock::duration Timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::steady_clock::now() - start;
}

}  // namespace tmex::ds2480b::testing
