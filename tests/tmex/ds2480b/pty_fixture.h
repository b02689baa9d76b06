// A DS2480B backend session on a pseudo-terminal with a simulated line driver behind it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/peers/line_driver_peer.h"
#include "tests/tmex/ds2480b/rate_change.h"
#include "tests/tmex/serial_pty_fixture.h"
#include "tmex/ds2480b/ds2480b.h"

namespace tmex::ds2480b::testing {

using peers::LineDriverPeer;
using tmex::testing::kHangBound;
using tmex::testing::Session;
using tmex::testing::Timed;

inline constexpr int16_t kPortType = 5;
inline constexpr int16_t kPort = tmex::testing::kPtyPort;

class PtyFixture : public tmex::testing::SerialPtyFixture<LineDriverPeer, kPortType> {
 protected:
  PtyFixture() {
    BeforeRateChange([this] { AwaitPeer(); });
  }
  ~PtyFixture() override { BeforeRateChange(nullptr); }

  std::unique_ptr<Link> OpenLink(const std::string& path, int16_t& result) override {
    return OpenPath(path, result, {.stats = &stats_});
  }

  // The peer is a thread, not a chip: on a loaded machine it may read the rate command later than
  // a line driver would, after the backend switched the port, and take it for a byte at the
  // wrong rate. So a change of the port's rate waits here until the peer has read all that was
  // sent, as a UART's waits for its output to leave; only a hung peer reaches the bound.
  void AwaitPeer() {
    if (!peer_) return;
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    while (!peer_->HasRead(stats_.bytesOut) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
};

}  // namespace tmex::ds2480b::testing
