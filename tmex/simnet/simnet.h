// Backend: Simulated nets inside the process (port type 0).
//
// Each session gets a net of its own, built from the port number, so nothing is shared between
// sessions; readings still change over time because the chips' temperatures follow the clock.
//   port 0: a DS1820 (10 21 4A 9D 01 08 00 8F) near 21.5 C and a DS18B20 (28 E5 33 7C 0B 00 00 6D)
//           near 23.0 C
//   port 1: no device at all
//   port 2: port 0's two chips, a DS18B20 (28 E6 33 7C 0B 00 00 34) near 19.0 C, a DS1820
//           (10 0F C0 A0 01 08 00 89) near 24.5 C and a DS2401 serial number (01 B4 A9 F3 12 00 00
//           DA)
//   port 3: port 0's two chips, parasite-powered (two-wire): its master holds the strong
//           pull-up a conversion needs, as a DS2480B does
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/chips/chips.h"
#include "tmex/link/link.h"

namespace tmex::simnet {

// Port 0's chips: the numbers the demo settings file (app/qx517ini.demo.txt) names.
inline constexpr Rom kDemoDs1820{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
inline constexpr Rom kDemoDs18b20{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};

// Opens port; see Backend::open. Modelled time is the machine's monotonic clock, unless UseClock
// gave another.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

// Faults and a clock for tests of the backend and of code above it.
struct SimOptions {
  const chips::Clock* clock =
      nullptr;                 // null: the machine's monotonic clock; else must outlive the link
  int failAfterBytes = -1;     // >= 0: that many more bytes work, then TMEX_E_IO for good
  bool shorted = false;        // reset reports a short, every slot reads 0
  bool noPresence = false;     // the chips are not connected
  bool neverConverts = false;  // Convert T never finishes; the scratchpad keeps 85 C
  // When set, the link drives this bus instead of the port's own (the other switches then do
  // not apply); it must outlive the link. Line noise and a scratchpad bit read wrong are
  // switches of that bus and its chips (chips::Net, chips::Thermometer).
  chips::Net* net = nullptr;
};

std::unique_ptr<Link> OpenWith(int16_t port, const SimOptions& options, int16_t& result);

// The clock that sessions opened through the driver API (Open) model time with from now on;
// null gives back the machine's monotonic clock. For tests that drive code which opens its own
// sessions, such as the window; the clock must outlive those sessions.
void UseClock(const chips::Clock* clock);

}  // namespace tmex::simnet
