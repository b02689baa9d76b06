// Runs inside the kernel test's guest against the emulated USB-serial bridges (qx517-bridge),
// through the kernel's own drivers, on serial port types 1 (passive) and 5 (DS2480B). The
// bridges' chips convert fifty times faster than real ones, and the readings here wait for them
// on a tick counter that runs as much faster, except where a check needs the wait to last.
//
//   kernel_bridge_checks read TYPE PORT       both chips read right, each with its time
//   kernel_bridge_checks fail TYPE PORT [converting]
//                                             a reading of the DS1820 that has to fail; with
//                                             converting it says so once its conversion wait
//                                             (1.8 s) has begun, for the caller to stall or
//                                             unplug the adapter then. Prints "failed at
//                                             UPTIME ..." when the reading has given up.
//   kernel_bridge_checks hold TYPE PORT FILE  holds a session until FILE exists ("held")
//
// Verdicts are "ok: ..." or "FAIL: ..."; the exit status is 0 only when all passed.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "sensor/sensor.h"
#include "tmex/tmex.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chip {
  const char* name;
  const char* id;  // settings-file notation: CRC first, family code last
  uint8_t lsb;
  uint8_t msb;
};
constexpr Chip kDs1820{"DS1820", "8F0008019D4A2110", 0xEB, 0xFF};
constexpr Chip kDs18b20{"DS18B20", "6D00000B7C33E528", 0x71, 0x01};

int failures = 0;

void Ok(const std::string& s) { std::printf("ok: %s\n", s.c_str()); }
void Fail(const std::string& s) {
  std::printf("FAIL: %s\n", s.c_str());
  ++failures;
}

std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

double Uptime() {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

RomId RomOf(const Chip& chip) {
  RomId rom{};
  for (int i = 0; i < 8; ++i)
    rom[7 - i] =
        static_cast<uint8_t>(std::strtoul(std::string(chip.id + 2 * i, 2).c_str(), nullptr, 16));
  return rom;
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct Outcome {
  uint8_t sessionStatus = 0;
  int32_t handle = 0;
  SensorStatus status = 0;
  DriverResult result = 0;
  uint8_t lsb = 0, msb = 0;
  long ms = 0;
  std::string fault;
  bool Right(const Chip& c) const {
    return fault.empty() && sessionStatus == 0 && status == 0 && lsb == c.lsb && msb == c.msb;
  }
  std::string Describe() const {
    if (!fault.empty()) return "driver fault: " + fault;
    if (sessionStatus != 0)
      return Format("session status %d, result %d, %ld ms", sessionStatus, handle, ms);
    return Format("status %d, result %d, bytes %02X %02X, %ld ms", status, result, lsb, msb, ms);
  }
};

// One reading as the program makes it: a session, then DMLReadTture.
Outcome Reading(int type, int port, const Chip& chip, const TickSource& ticks) {
  Outcome o;
  const auto start = Clock::now();
  try {
    DMLEstablishSession(port, type, o.sessionStatus, o.handle);
    if (o.sessionStatus == 0)
      DMLReadTture(o.msb, o.lsb, o.status, o.result, o.handle, RomOf(chip), ticks);
  } catch (const std::exception& e) {
    o.fault = e.what();
  }
  o.ms = MsSince(start);
  return o;
}

uint32_t FastTicks() { return platform::GetTickCount() * 50; }

int Read(int type, int port) {
  for (const Chip* chip : {&kDs1820, &kDs18b20}) {
    const Outcome o = Reading(type, port, *chip, FastTicks);
    const std::string what =
        Format("type %d port %d: reading %s: %s", type, port, chip->name, o.Describe().c_str());
    o.Right(*chip) ? Ok(what) : Fail(what + Format(", expected %02X %02X", chip->lsb, chip->msb));
  }
  return failures == 0 ? 0 : 1;
}

int FailingReading(int type, int port, bool converting) {
  bool said = false;
  const TickSource ticks = [&said, converting]() {
    if (converting && !said) {
      said = true;
      std::printf("converting at %.2f\n", Uptime());
      std::fflush(stdout);
    }
    return converting ? platform::GetTickCount() : FastTicks();
  };
  const Outcome o = Reading(type, port, kDs1820, ticks);
  std::printf("failed at %.2f: ", Uptime());
  if (o.Right(kDs1820)) {
    Fail(Format("type %d port %d: the reading succeeded: %s", type, port, o.Describe().c_str()));
  } else {
    Ok(Format("type %d port %d: the reading failed: %s%s", type, port, o.Describe().c_str(),
              converting && !said ? " (before its conversion)" : ""));
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

int Hold(int type, int port, const char* file) {
  uint8_t sessionStatus = 0;
  int32_t handle = 0;
  DMLEstablishSession(port, type, sessionStatus, handle);
  if (sessionStatus != 0) {
    Fail(Format("type %d port %d: no session: status %d, result %d", type, port, sessionStatus,
                handle));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (int i = 0; i < 600 && access(file, F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TMEndSession(handle);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kernel_bridge_checks read TYPE PORT | fail TYPE PORT [converting] |"
               " hold TYPE PORT FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) return Usage();
  const std::string mode = argv[1];
  const int type = std::atoi(argv[2]);
  const int port = std::atoi(argv[3]);
  if (mode == "read" && argc == 4) return Read(type, port);
  if (mode == "fail" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "converting") == 0)))
    return FailingReading(type, port, argc == 5);
  if (mode == "hold" && argc == 5) return Hold(type, port, argv[4]);
  return Usage();
}
