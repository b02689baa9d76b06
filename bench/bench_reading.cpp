// Times complete readings of both chips on simulated port 0 (type 0): the wall time against the
// 1800 ms the reading must wait, and what the reading costs apart from that wait.
//
// The wait is a spin, so the reading's CPU time is nearly all wait. To see the rest, the same
// driver calls are made once more directly, in the same order but without the wait, and timed
// on their own; the estimate "CPU - (wall - steps wall)" is printed beside them.
//
// Usage: bench_reading [N]   N readings of each chip (default 3, at most 1000).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "sensor/sensor.h"
#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"

namespace {

constexpr int32_t kPortNum = 0;
constexpr int32_t kPortType = 0;
constexpr double kWaitMs = 1800.0;

const RomId kChips[] = {
    tmex::simnet::kDemoDs1820,
    tmex::simnet::kDemoDs18b20,
};

struct Stamp {
  double wallMs;
  double cpuMs;
};

Stamp Now() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  const auto wall = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration<double, std::milli>(wall).count(),
          cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6};
}

struct Figures {
  double wallMs, cpuMs, stepsWallMs, stepsCpuMs;
  double OutsideWaitCpuMs() const { return cpuMs - (wallMs - stepsWallMs); }
};

// The driver calls of one reading, in its order, without the conversion wait. Returns false
// when a call fails (the figures would then be of a shorter sequence).
bool StepsWithoutWait(const RomId& rom) {
  const int32_t session = TMExtendedStartSession(kPortNum, kPortType, nullptr);
  if (session <= 0) return false;
  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = rom[static_cast<size_t>(i)];
  bool ok = TMSetup(session) == 1;
  const auto select = [&] {
    return TMRom(session, state, words) == 1 && TMAccess(session, state) == 1;
  };
  ok = ok && select() && TMValidSession(session) == 1 && TMTouchByte(session, 0x44) >= 0;
  ok = ok && TMValidSession(session) == 1 && select() && TMValidSession(session) == 1;
  // Without the wait the chip still holds its power-on value, which the driver refuses after the
  // same checks.
  const auto refusedOrRead = [](int16_t r) { return r >= 0 || r == TMEX_E_NOT_CONVERTED; };
  ok = ok && TMTouchByte(session, 0xBE) >= 0 && refusedOrRead(TMTouchByte(session, 0xFF));
  ok = ok && TMValidSession(session) == 1 && TMTouchByte(session, 0xFF) >= 0;
  return TMEndSession(session) == 1 && ok;
}

std::string Hex(const RomId& rom) {
  std::string out;
  char b[4];
  for (uint8_t x : rom) {
    std::snprintf(b, sizeof b, "%02X", x);
    out += b;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = bench::ReadingCount(argc, argv);
  if (n == 0) return 2;

  std::printf("%-4s %-16s %9s %9s %7s %9s %11s %11s %11s\n", "run", "chip", "celsius", "wall ms",
              "/1800", "CPU ms", "steps wall", "steps CPU", "CPU-wait");
  std::vector<Figures> all[2];
  int failures = 0;
  for (long run = 1; run <= n; ++run) {
    for (int chip = 0; chip < 2; ++chip) {
      const RomId& rom = kChips[chip];
      uint8_t sessionStatus = 0;
      int32_t handle = 0;
      uint8_t msb = 0, lsb = 0;
      SensorStatus status = 0;
      DriverResult driverResult = 0;

      const Stamp before = Now();
      DMLEstablishSession(kPortNum, kPortType, sessionStatus, handle);
      if (sessionStatus == 0) DMLReadTture(msb, lsb, status, driverResult, handle, rom);
      const Stamp after = Now();

      const bool stepsOk = StepsWithoutWait(rom);
      const Stamp stepsEnd = Now();

      if (sessionStatus != 0 || status != 0 || !stepsOk) {
        std::printf("%-4ld %-16s session %u (handle %d), reading %u (driver %d)%s\n", run,
                    Hex(rom).c_str(), sessionStatus, handle, status, driverResult,
                    stepsOk ? "" : ", direct steps failed");
        ++failures;
        continue;
      }
      const double celsius =
          rom[0] == 0x10 ? DS1820ToCelsius(msb, lsb) : DS18B20ToCelsius(msb, lsb);
      const Figures f{after.wallMs - before.wallMs, after.cpuMs - before.cpuMs,
                      stepsEnd.wallMs - after.wallMs, stepsEnd.cpuMs - after.cpuMs};
      all[chip].push_back(f);
      std::printf("%-4ld %-16s %9.4f %9.2f %7.4f %9.2f %11.3f %11.3f %11.3f\n", run,
                  Hex(rom).c_str(), celsius, f.wallMs, f.wallMs / kWaitMs, f.cpuMs, f.stepsWallMs,
                  f.stepsCpuMs, f.OutsideWaitCpuMs());
    }
  }

  for (int chip = 0; chip < 2; ++chip) {
    const auto& v = all[chip];
    if (v.empty()) continue;
    const auto med = [&](double Figures::*field) {
      std::vector<double> xs;
      for (const Figures& f : v) xs.push_back(f.*field);
      return bench::Median(xs);
    };
    std::vector<double> est;
    for (const Figures& f : v) est.push_back(f.OutsideWaitCpuMs());
    const double wall = med(&Figures::wallMs);
    std::printf("%-4s %-16s %9s %9.2f %7.4f %9.2f %11.3f %11.3f %11.3f\n", "med",
                Hex(kChips[chip]).c_str(), "", wall, wall / kWaitMs, med(&Figures::cpuMs),
                med(&Figures::stepsWallMs), med(&Figures::stepsCpuMs), bench::Median(est));
  }
  return failures == 0 ? 0 : 1;
}
