// Times complete readings through the DS2480B serial backend (port type 5) against a simulated
// line driver on a pseudo-terminal that paces its bytes as the line would: each character 10 bit
// times at the line's rate, and each command's 1-Wire time at standard speed (a reset 1.1 ms, a
// slot 70 us, a search byte twelve slots). Three line drivers: one that switches to 115200 baud,
// one that ignores the switch (the backend falls back to 9600), and the backend kept at 9600 as
// before the switch existed. Then the one that switches behind a USB-serial bridge that holds
// every reply 1, 5 and 16 ms (its latency timer), with the one that ignores the switch at 16 ms.
// Then two-wire (parasite-powered) chips, which the adapter holds on its strong pull-up through
// the conversion, directly and behind a 1 ms bridge. Last, how long a reading of a chip that is
// not on the net takes to fail.
//
// Prints per reading the line's rate at the end, the write-then-read turnarounds, the bytes each
// way, the time beyond the 1800 ms wait, and the floor: for each write, the larger of the time of
// its bytes on the line (and of the reply to its last one) and the 1-Wire time of its commands,
// summed over the reading, plus the bridge's latency once per turnaround; their ratio; how far the
// sensor's own wait, which polls the tick counter in slices, ran past its 1800 ms (part of the time
// beyond it, though not the link's); and the ratio without that (ratio*). Then the medians.
//
// Usage: bench_ds2480b [N]   N readings of each chip with each line driver (default 3, at most
// 1000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "platform/platform.h"
#include "sensor/sensor.h"
#include "tests/peers/line_driver_peer.h"
#include "tmex/chips/chips.h"
#include "tmex/ds2480b/ds2480b.h"
#include "tmex/simnet/simnet.h"

namespace {

using tmex::peers::LineDriverPeer;

constexpr int16_t kPortType = 5;
constexpr int16_t kPortNum = 0;
constexpr double kWaitMs = 1800.0;

struct Figures {
  long rate;
  uint64_t exchanges, bytesOut, bytesIn;
  double beyondWaitMs, floorMs;
  double waitOverMs;  // how far the sensor's own wait ran past its 1800 ms
  double Ratio() const { return beyondWaitMs / floorMs; }
  double RatioBesideWait() const { return (beyondWaitMs - waitOverMs) / floorMs; }
};

struct Case {
  const char* what;
  LineDriverPeer::Options peer;
  tmex::serial::Rate rate;
  bool parasite = false;  // two-wire chips: Convert T with the strong pull-up
};

void PrintRow(const char* run, uint8_t family, const char* celsius, const Figures& f) {
  std::printf("%-4s %02X     %9s %7ld %9llu %9llu %8llu %11.1f ms %8.1f ms %6.2f %6.1f ms %7.2f\n",
              run, family, celsius, f.rate, static_cast<unsigned long long>(f.exchanges),
              static_cast<unsigned long long>(f.bytesOut),
              static_cast<unsigned long long>(f.bytesIn), f.beyondWaitMs, f.floorMs, f.Ratio(),
              f.waitOverMs, f.RatioBesideWait());
}

// n readings of each chip with the line driver of c; false when one failed.
bool Run(const Case& c, long n) {
  tmex::chips::SteadyClock clock;
  test_support::FaultyNet net;
  const auto& chips = bench::kDemoChips;
  bench::AttachDemoChips(net, clock, c.parasite);
  LineDriverPeer peer(net, c.peer);
  tmex::ds2480b::LinkStats stats;

  std::printf("\n%s\n", c.what);
  std::printf("%-4s %-6s %9s %7s %9s %9s %8s %14s %11s %6s %9s %7s\n", "run", "family", "celsius",
              "rate", "exchanges", "bytes out", "bytes in", "beyond 1800 ms", "floor", "ratio",
              "wait over", "ratio*");
  std::vector<Figures> all[2];
  int failures = 0;
  for (long run = 1; run <= n; ++run) {
    for (int chip = 0; chip < 2; ++chip) {
      const RomId& rom = chips[chip];
      stats = {};
      uint8_t sessionStatus = 0;
      int32_t handle = 0;
      uint8_t msb = 0, lsb = 0;
      SensorStatus status = 0;
      DriverResult driverResult = 0;

      // The wait alone polls the tick counter: its first and last polls time it.
      std::chrono::steady_clock::time_point firstTick{}, lastTick{};
      const auto ticks = [&] {
        lastTick = std::chrono::steady_clock::now();
        if (firstTick == std::chrono::steady_clock::time_point{}) firstTick = lastTick;
        return platform::GetTickCount();
      };
      const double floorBefore = peer.GetCounts().floorMicros;
      const auto before = std::chrono::steady_clock::now();
      int16_t opened = 0;
      auto link =
          tmex::ds2480b::OpenPath(peer.SlavePath(), opened, {.rate = c.rate, .stats = &stats});
      sessionStatus = bench::EstablishSession(std::move(link), opened, kPortType, kPortNum, handle);
      if (sessionStatus == 0) DMLReadTture(msb, lsb, status, driverResult, handle, rom, ticks);
      const double wallMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count();
      const LineDriverPeer::Counts counts = peer.GetCounts();

      if (sessionStatus != 0 || status != 0) {
        std::printf("%-4ld %02X      session %u (handle %d), reading %u (driver %d)\n", run, rom[0],
                    sessionStatus, handle, status, driverResult);
        ++failures;
        continue;
      }
      const double celsius = bench::Celsius(rom, msb, lsb);
      const double waitMs = std::chrono::duration<double, std::milli>(lastTick - firstTick).count();
      Figures f{};
      f.rate = counts.rate;
      f.exchanges = stats.exchanges;
      f.bytesOut = stats.bytesOut;
      f.bytesIn = stats.bytesIn;
      f.beyondWaitMs = wallMs - kWaitMs;
      f.floorMs = (counts.floorMicros - floorBefore) / 1000.0 +
                  static_cast<double>(stats.exchanges) *
                      std::chrono::duration<double, std::milli>(c.peer.latency).count();
      f.waitOverMs = waitMs - kWaitMs;
      all[chip].push_back(f);
      char runText[24];
      char celsiusText[24];
      std::snprintf(runText, sizeof runText, "%ld", run);
      std::snprintf(celsiusText, sizeof celsiusText, "%.4f", celsius);
      PrintRow(runText, rom[0], celsiusText, f);
    }
  }

  for (int chip = 0; chip < 2; ++chip) {
    if (all[chip].empty()) continue;
    std::vector<double> beyond, floor, waitOver;
    for (const Figures& f : all[chip]) {
      beyond.push_back(f.beyondWaitMs);
      floor.push_back(f.floorMs);
      waitOver.push_back(f.waitOverMs);
    }
    Figures med = all[chip].front();  // the counts do not vary between readings
    med.beyondWaitMs = bench::Median(beyond);
    med.floorMs = bench::Median(floor);
    med.waitOverMs = bench::Median(waitOver);
    PrintRow("med", chips[chip][0], "", med);
  }
  return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = bench::ReadingCount(argc, argv);
  if (n == 0) return 2;
  using tmex::serial::Rate;
  using namespace std::chrono_literals;
  const Case cases[] = {
      {"Line driver that switches to 115200 baud", {.paced = true}, Rate::k115200},
      {"Line driver that ignores the switch: back to 9600 after a break",
       {.paced = true, .ignoresRateSwitch = true},
       Rate::k115200},
      {"Backend kept at 9600", {.paced = true}, Rate::k9600},
      {"Line driver that switches, behind a bridge holding each reply 1 ms",
       {.paced = true, .latency = 1ms},
       Rate::k115200},
      {"Line driver that switches, behind a bridge holding each reply 5 ms",
       {.paced = true, .latency = 5ms},
       Rate::k115200},
      {"Line driver that switches, behind a bridge holding each reply 16 ms",
       {.paced = true, .latency = 16ms},
       Rate::k115200},
      {"Line driver that ignores the switch, behind a bridge holding each reply 16 ms",
       {.paced = true, .ignoresRateSwitch = true, .latency = 16ms},
       Rate::k115200},
      {"Parasite-powered chips: line driver that switches to 115200 baud",
       {.paced = true},
       Rate::k115200,
       true},
      {"Parasite-powered chips: the same behind a bridge holding each reply 1 ms",
       {.paced = true, .latency = 1ms},
       Rate::k115200,
       true},
  };
  bool ok = true;
  for (const Case& c : cases) ok = Run(c, n) && ok;
  {
    tmex::chips::SteadyClock clock;
    test_support::FaultyNet net;
    bench::AttachDemoChips(net, clock);
    LineDriverPeer peer(net, {.paced = true});
    ok = bench::TimeAbsentChip(
             [&](int16_t& opened) { return tmex::ds2480b::OpenPath(peer.SlavePath(), opened); },
             kPortType, kPortNum, n) &&
         ok;
  }
  return ok ? 0 : 1;
}
