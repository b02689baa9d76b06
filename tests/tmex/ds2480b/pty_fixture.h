// A DS2480B backend session on a pseudo-terminal with a simulated line driver behind it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/tmex/ds2480b/line_driver_peer.h"
#include "tmex/ds2480b/ds2480b.h"
#include "tmex/sim/sim.h"
#include "tmex/tmex.h"

namespace tmex::ds2480b::testing {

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
  ~PtyFixture() override { InstallTestHooks(nullptr); }

  std::shared_ptr<sim::Thermometer> AddThermometer(const Rom& rom, double celsius) {
    auto chip =
        std::make_shared<sim::Thermometer>(rom, clock_, [celsius](sim::Micros) { return celsius; });
    net_.Attach(chip);
    return chip;
  }

  // Starts the peer with the chips attached so far and points port kPort at it.
  void StartPeer() { StartPeer(LineDriverPeer::Options{}); }
  void StartPeer(LineDriverPeer::Options options) {
    peer_ = std::make_unique<LineDriverPeer>(net_, options);
    hooks_.portPath = [this](int16_t port) -> std::string {
      if (port == kPort) return peer_->SlavePath();
      if (port >= 0 && port < 48) return "/nonexistent/ttyQX" + std::to_string(port);
      return "";
    };
    hooks_.stats = &stats_;
    InstallTestHooks(&hooks_);
  }

  // A session on the peer, set up.
  int32_t OpenAndSetup() {
    const int32_t h = TMExtendedStartSession(kPort, kPortType, nullptr);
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

  sim::SteadyClock clock_;
  sim::Net net_;
  std::unique_ptr<LineDriverPeer> peer_;
  LinkStats stats_;
  TestHooks hooks_;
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
