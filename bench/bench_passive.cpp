// Times complete readings through the passive serial backend (port type 1) against the
// simulated line behind a UART on a pseudo-terminal, which paces its echoes at the line's rate
// (1.04 ms a character at 9600 baud for resets, 87 us at 115200 for slots). Prints per reading
// the write-then-read turnarounds, the characters each way, the rate switches and the time
// beyond the 1800 ms wait; the floor, the time its characters take on the line at their rates
// (10 bit times each: 1.04 ms at 9600 baud, 87 us at 115200), and the ratio of the two; then the
// medians. Then it times scans (a TMFirst/TMNext walk) of four chips, whose free search takes an
// exchange per ROM bit, and last a reading of a chip that is not on the net.
//
// Usage: bench_passive [N]   N readings of each chip (default 3, at most 1000).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench.h"
#include "sensor/sensor.h"
#include "tests/peers/passive_bus_peer.h"
#include "tests/support/sessions.h"
#include "tmex/chips/chips.h"
#include "tmex/passive/passive.h"
#include "tmex/simnet/simnet.h"

namespace {

constexpr int16_t kPortType = 1;
constexpr int16_t kPortNum = 0;
constexpr double kWaitMs = 1800.0;

struct Figures {
  double beyondWaitMs;
  uint64_t exchanges, bytesOut, bytesIn, rateChanges;
  double floorMs;
};

// What the line needs for the characters the peer has seen: a reset at 9600, a slot at 115200.
double FloorMs(const tmex::peers::PassiveBusPeer::Counts& c) {
  return (static_cast<double>(c.resets) * 10.0 / 9600.0 +
          static_cast<double>(c.slots) * 10.0 / 115200.0) *
         1e3;
}

// Times n scans of four chips on a paced peer; false when one did not find all four.
bool Scans(long n) {
  test_support::FaultyNet net;
  for (uint64_t serial : {0x000000000001ull, 0x000000000003ull, 0x800000000001ull}) {
    net.Attach(std::make_shared<tmex::chips::SerialNumberChip>(tmex::chips::MakeRom(0x28, serial)));
  }
  net.Attach(
      std::make_shared<tmex::chips::SerialNumberChip>(tmex::chips::MakeRom(0x10, 0x7FFFFFFFFFFF)));
  tmex::peers::PassiveBusPeer peer(net, {.paced = true});
  tmex::passive::LinkStats stats;
  std::printf("\nscans of four chips\n%-4s %6s %10s %9s %11s %6s\n", "run", "found", "exchanges",
              "scan", "floor", "ratio");
  std::vector<double> times, floors;
  bool ok = true;
  for (long run = 1; run <= n; ++run) {
    int16_t opened = 0;
    auto link = tmex::passive::OpenPath(peer.SlavePath(), opened, {.stats = &stats});
    const int32_t h =
        link ? test_support::StartSessionOnLink(kPortType, kPortNum, std::move(link)) : 0;
    if (h <= 0 || TMSetup(h) != 1) {
      std::printf("%-4ld no session (%d)\n", run, h);
      if (h > 0) TMEndSession(h);
      return false;
    }
    stats = {};
    const auto countsBefore = peer.GetCounts();
    static uint8_t state[TMEX_STATE_BUFFER_SIZE];
    int found = 0;
    const auto before = std::chrono::steady_clock::now();
    for (int16_t r = TMFirst(h, state); r == 1 && found < 10; r = TMNext(h, state)) ++found;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count();
    const auto counts = peer.GetCounts();
    TMEndSession(h);
    tmex::peers::PassiveBusPeer::Counts delta{};
    delta.resets = counts.resets - countsBefore.resets;
    delta.slots = counts.slots - countsBefore.slots;
    const double floorMs = FloorMs(delta);
    times.push_back(ms);
    floors.push_back(floorMs);
    ok = ok && found == 4;
    std::printf("%-4ld %6d %10llu %6.1f ms %8.1f ms %6.2f\n", run, found,
                static_cast<unsigned long long>(stats.exchanges), ms, floorMs, ms / floorMs);
  }
  const double med = bench::Median(times);
  const double medFloor = bench::Median(floors);
  std::printf("%-4s %6s %10s %6.1f ms %8.1f ms %6.2f\n", "med", "", "", med, medFloor,
              med / medFloor);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = bench::ReadingCount(argc, argv);
  if (n == 0) return 2;

  tmex::chips::SteadyClock clock;
  test_support::FaultyNet net;
  const auto& chips = bench::kDemoChips;
  bench::AttachDemoChips(net, clock);
  tmex::peers::PassiveBusPeer peer(net, {.paced = true});

  tmex::passive::LinkStats stats;

  std::printf("%-4s %-7s %9s %10s %9s %8s %6s %14s %11s %6s\n", "run", "family", "celsius",
              "exchanges", "bytes out", "bytes in", "rates", "beyond 1800 ms", "floor", "ratio");
  std::vector<Figures> all[2];
  int failures = 0;
  for (long run = 1; run <= n; ++run) {
    for (int chip = 0; chip < 2; ++chip) {
      const RomId& rom = chips[chip];
      stats = {};
      const auto countsBefore = peer.GetCounts();
      uint8_t sessionStatus = 0;
      int32_t handle = 0;
      uint8_t msb = 0, lsb = 0;
      SensorStatus status = 0;
      DriverResult driverResult = 0;

      const auto before = std::chrono::steady_clock::now();
      int16_t opened = 0;
      auto link = tmex::passive::OpenPath(peer.SlavePath(), opened, {.stats = &stats});
      sessionStatus = bench::EstablishSession(std::move(link), opened, kPortType, kPortNum, handle);
      if (sessionStatus == 0) DMLReadTture(msb, lsb, status, driverResult, handle, rom);
      const double wallMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count();

      if (sessionStatus != 0 || status != 0) {
        std::printf("%-4ld %02X      session %u (handle %d), reading %u (driver %d)\n", run, rom[0],
                    sessionStatus, handle, status, driverResult);
        ++failures;
        continue;
      }
      const double celsius = bench::Celsius(rom, msb, lsb);
      const auto counts = peer.GetCounts();
      tmex::peers::PassiveBusPeer::Counts delta{};
      delta.resets = counts.resets - countsBefore.resets;
      delta.slots = counts.slots - countsBefore.slots;
      const Figures f{wallMs - kWaitMs, stats.exchanges,   stats.bytesOut,
                      stats.bytesIn,    stats.rateChanges, FloorMs(delta)};
      all[chip].push_back(f);
      std::printf("%-4ld %02X      %9.4f %10llu %9llu %8llu %6llu %11.1f ms %8.1f ms %6.2f\n", run,
                  rom[0], celsius, static_cast<unsigned long long>(f.exchanges),
                  static_cast<unsigned long long>(f.bytesOut),
                  static_cast<unsigned long long>(f.bytesIn),
                  static_cast<unsigned long long>(f.rateChanges), f.beyondWaitMs, f.floorMs,
                  f.beyondWaitMs / f.floorMs);
    }
  }

  for (int chip = 0; chip < 2; ++chip) {
    if (all[chip].empty()) continue;
    std::vector<double> beyond;
    for (const Figures& f : all[chip]) beyond.push_back(f.beyondWaitMs);
    const Figures& first = all[chip].front();  // the counts do not vary between readings
    const double med = bench::Median(beyond);
    std::printf("%-4s %02X      %9s %10llu %9llu %8llu %6llu %11.1f ms %8.1f ms %6.2f\n", "med",
                chips[chip][0], "", static_cast<unsigned long long>(first.exchanges),
                static_cast<unsigned long long>(first.bytesOut),
                static_cast<unsigned long long>(first.bytesIn),
                static_cast<unsigned long long>(first.rateChanges), med, first.floorMs,
                med / first.floorMs);
  }
  const bool scans = Scans(n);
  const bool absent = bench::TimeAbsentChip(
      [&](int16_t& opened) { return tmex::passive::OpenPath(peer.SlavePath(), opened); }, kPortType,
      kPortNum, n);
  return failures == 0 && scans && absent ? 0 : 1;
}
