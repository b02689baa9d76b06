// A passive-adapter backend session on a pseudo-terminal with the simulated line behind it.
#pragma once

#include <memory>
#include <string>

#include "tests/peers/passive_bus_peer.h"
#include "tests/tmex/serial_pty_fixture.h"
#include "tmex/passive/passive.h"

namespace tmex::passive::testing {

using peers::PassiveBusPeer;
using tmex::testing::kHangBound;
using tmex::testing::Session;
using tmex::testing::Timed;

inline constexpr int16_t kPortType = 1;
inline constexpr int16_t kPort = tmex::testing::kPtyPort;

class PtyFixture : public tmex::testing::SerialPtyFixture<PassiveBusPeer, kPortType> {
 protected:
  std::unique_ptr<Link> OpenLink(const std::string& path, int16_t& result) override {
    return OpenPath(path, result, {.stats = &stats_});
  }
};

}  // namespace tmex::passive::testing
