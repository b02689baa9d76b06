// What the benchmark programs share: their one argument, the median of their figures, and the
// demo chips on a simulated bus.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "sensor/sensor.h"
#include "tests/support/sessions.h"
#include "tmex/chips/chips.h"
#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"

namespace bench {

// The number of readings from "prog [N]": 3 without an argument; 0 (after a usage line on
// stderr) when the argument is not a whole number from 1 to 1000.
inline long ReadingCount(int argc, char** argv) {
  if (argc == 1) return 3;
  char* end = nullptr;
  const long n = std::strtol(argv[1], &end, 10);
  if (argc > 2 || end == argv[1] || *end != '\0' || n < 1 || n > 1000) {
    std::fprintf(stderr, "usage: %s [N]   (1 <= N <= 1000, default 3)\n", argv[0]);
    return 0;
  }
  return n;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The demo net's two chips (the numbers of the demo settings), at fixed temperatures.
inline const RomId kDemoChips[] = {tmex::simnet::kDemoDs1820, tmex::simnet::kDemoDs18b20};

inline void AttachDemoChips(tmex::chips::Net& net, const tmex::chips::Clock& clock,
                            bool parasite = false) {
  const double celsius[] = {21.5, 23.0625};
  for (int i = 0; i < 2; ++i) {
    const double t = celsius[i];
    auto chip = std::make_shared<tmex::chips::Thermometer>(kDemoChips[i], clock,
                                                           [t](tmex::chips::Micros) { return t; });
    chip->SetParasitePowered(parasite);
    net.Attach(std::move(chip));
  }
}

// A session as DMLEstablishSession starts it, but on a link the benchmark opened (opened is the
// opening's result, for a null link): 0 with the handle; 1 when the session did not start
// (handle then holds why); 2 when set-up failed (the session is ended again).
inline uint8_t EstablishSession(std::unique_ptr<tmex::Link> link, int16_t opened, int16_t type,
                                int16_t port, int32_t& handle) {
  handle = link ? test_support::StartSessionOnLink(type, port, std::move(link)) : opened;
  if (handle <= 0) return 1;
  if (TMSetup(handle) == 1) return 0;
  TMEndSession(handle);
  return 2;
}

// Prints how long n readings of a chip that is not on the net take to fail (the searches that
// look for it, tried again in case the line lost a bit), each on a link from open(opened);
// false when one did not fail with RZN 4.
template <class Open>
bool TimeAbsentChip(Open open, int16_t type, int16_t port, long n) {
  const RomId absent = {0x28, 0x99, 0x99, 0x99, 0x00, 0x00, 0x00, 0x00};
  std::vector<double> ms;
  bool ok = true;
  for (long i = 0; i < n; ++i) {
    int16_t opened = 0;
    int32_t handle = 0;
    if (EstablishSession(open(opened), opened, type, port, handle) != 0) return false;
    uint8_t msb = 0, lsb = 0;
    SensorStatus status = 0;
    DriverResult driverResult = 0;
    const auto before = std::chrono::steady_clock::now();
    DMLReadTture(msb, lsb, status, driverResult, handle, absent, platform::GetTickCount);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count());
    ok = ok && status == 4 && driverResult == 0;
  }
  std::printf("\nA chip not on the net: RZN 4 after %.1f ms (median of %ld)\n", Median(ms), n);
  return ok;
}

inline double Celsius(const RomId& rom, uint8_t msb, uint8_t lsb) {
  return rom[0] == 0x10 ? DS1820ToCelsius(msb, lsb) : DS18B20ToCelsius(msb, lsb);
}

}  // namespace bench
