// Sessions behind the driver API that tests set up: on a link the test opened itself (a
// simulated net with faults, a pseudo-terminal's peer, a fake kernel), or on the simulated nets
// with a clock the test drives. A program that links sessions.cpp gets the driver's own
// registry of backends with these two ways in front of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tmex/chips/chips.h"
#include "tmex/link/link.h"

namespace test_support {

// Starts a session on (portType, portNum), a type the registry knows, that runs on link: a
// positive handle, 0 when the port is already held, TMEX_E_BAD_ARGUMENT for no link.
int32_t StartSessionOnLink(int16_t portType, int16_t portNum, std::unique_ptr<tmex::Link> link);

// Starts a session on (portType, portNum) whose backend open is open: as the row's open, it
// returns the link or null with result set (0 busy, or a negative code), or throws.
int32_t StartSessionOpenedBy(int16_t portType, int16_t portNum,
                             std::function<std::unique_ptr<tmex::Link>(int16_t& result)> open);

// The clock that sessions of port type 0 opened through the driver API model time with from
// now on; null gives back the machine's monotonic clock. For code that opens its own sessions,
// such as the window; the clock must outlive those sessions.
void UseSimnetClock(const tmex::chips::Clock* clock);

}  // namespace test_support
