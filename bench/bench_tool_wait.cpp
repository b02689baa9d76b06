// What the conversion wait costs qx517-log and qx517-chart: complete readings of the demo chips
// on simulated port 0 (type 0) through the tools' reading (ReadChipWhenFree, sleeping through
// the wait), beside the same reading when the counter is read once a millisecond (as the tools
// did) and the driver calls alone without the wait. Printed per reading: wall time, CPU time,
// wake-ups (voluntary context switches), and the CPU beyond the calls alone.
//
// Usage: bench_tool_wait [N]   N readings of each chip and way (default 3, at most 1000).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "sensor/sensor.h"
#include "tmex/tmex.h"
#include "tools/reading/reading.h"

namespace {

struct Sample {
  double wallMs;
  double cpuMs;
  double wakeUps;
};

Sample Now() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  const auto wall = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration<double, std::milli>(wall).count(),
          cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, static_cast<double>(u.ru_nvcsw)};
}

Sample Since(const Sample& a) {
  const Sample b = Now();
  return {b.wallMs - a.wallMs, b.cpuMs - a.cpuMs, b.wakeUps - a.wakeUps};
}

bool SleepMs(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

// How the tools read the counter before: once a millisecond.
uint32_t MillisecondTicks() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return platform::GetTickCount();
}

// The driver calls of one reading in its order, without the wait (the chip then still holds
// its power-on value, which the driver refuses after the same checks).
bool CallsAlone(const RomId& rom) {
  const int32_t session = TMExtendedStartSession(0, 0, nullptr);
  if (session <= 0) return false;
  std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
  int16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = rom[static_cast<size_t>(i)];
  const auto select = [&] {
    return TMRom(session, state.data(), words) == 1 && TMAccess(session, state.data()) == 1;
  };
  bool ok = TMSetup(session) == 1 && select() && TMValidSession(session) == 1 &&
            TMTouchByte(session, 0x44) >= 0 && TMValidSession(session) == 1 && select();
  const int16_t first = ok ? TMTouchByte(session, 0xBE) : -1;
  ok = ok && first >= 0;
  const int16_t lsb = ok ? TMTouchByte(session, 0xFF) : -1;
  ok = ok && (lsb >= 0 || lsb == TMEX_E_NOT_CONVERTED);
  return TMEndSession(session) == 1 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = bench::ReadingCount(argc, argv);
  if (n == 0) return 2;
  settings::ToolSettings s;  // the demo settings: port type 0, port 0, its two chips
  for (int chip = 0; chip < 2; ++chip) {
    settings::Chip c;
    c.key = chip;
    c.rom = bench::kDemoChips[chip];
    s.chips.push_back(c);
  }
  const auto wallNow = [] { return std::time(nullptr); };

  std::printf("%-26s %5s %9s %9s %9s %13s\n", "way", "chip", "wall ms", "CPU ms", "wake-ups",
              "CPU - calls");
  // The two ways to wait, then the driver calls alone, which the other two are measured beyond.
  const char* names[] = {"sleeping through the wait", "counter read every 1 ms", "the calls alone"};
  std::vector<double> cpu[2], wall[2], wakes[2];
  bool ok = true;
  for (long run = 0; run < n; ++run) {
    for (int chip = 0; chip < 2; ++chip) {
      Sample start = Now();
      ok = CallsAlone(s.chips[chip].rom) && ok;
      const Sample calls = Since(start);

      qx517reading::Reading r;
      start = Now();
      ok = qx517reading::ReadChipWhenFree(s, s.chips[chip], false, platform::GetTickCount, wallNow,
                                          SleepMs, r) &&
           r.ok && ok;
      const Sample slept = Since(start);

      start = Now();
      r = qx517reading::ReadChip(s, s.chips[chip], false, MillisecondTicks, wallNow());
      ok = r.ok && ok;
      const Sample polled = Since(start);

      const Sample rows[] = {slept, polled, calls};
      for (int w = 0; w < 3; ++w) {
        std::printf("%-26s %5d %9.1f %9.2f %9.0f %13.2f\n", names[w], chip, rows[w].wallMs,
                    rows[w].cpuMs, rows[w].wakeUps, rows[w].cpuMs - calls.cpuMs);
        if (w == 2) continue;
        cpu[w].push_back(rows[w].cpuMs - calls.cpuMs);
        wall[w].push_back(rows[w].wallMs);
        wakes[w].push_back(rows[w].wakeUps);
      }
    }
  }
  std::printf("\nMedians of %ld readings: wall ms, wake-ups, CPU ms beyond the calls alone\n",
              2 * n);
  for (int w = 0; w < 2; ++w) {
    std::printf("%-26s %9.1f %9.0f %9.2f\n", names[w], bench::Median(wall[w]),
                bench::Median(wakes[w]), bench::Median(cpu[w]));
  }
  if (!ok) std::printf("a reading failed\n");
  return ok ? 0 : 1;
}
