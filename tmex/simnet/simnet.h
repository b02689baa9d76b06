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

// Opens port; see Backend::open. Modelled time is the machine's monotonic clock.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

inline constexpr Backend kBackend{
    0, "simulated", Open, {.strongPullup = true, .singleSlots = true, .reportsShorts = true}};

}  // namespace tmex::simnet
