// qx517-log: reads the two thermometers of the settings file in rounds and prints a line per
// reading, as text, CSV or JSON lines. See tools/log/log.h.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/log/log.h"

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool StopPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits up to ms for a stop signal; false when one came.
bool SleepUnlessStopped(int64_t ms) {
  const sigset_t set = StopSignals();
  const timespec timeout{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  return sigtimedwait(&set, nullptr, &timeout) < 0;  // EAGAIN at the timeout, EINTR: look again
}

// The tick counter, read once a millisecond: the conversion wait lasts its 1800 ms as in the
// window, but a logger running for months does not hold a core for it.
uint32_t SleepingTicks() {
  const timespec ms{0, 1000000};
  nanosleep(&ms, nullptr);
  return platform::GetTickCount();
}

bool WriteLine(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
  std::fprintf(stderr, "qx517-log: cannot write the output: %s\n", std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  qx517log::Options options;
  const std::string problem =
      qx517log::ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx517-log: %s (see qx517-log --help)\n", problem.c_str());
    return qx517log::kExitSettings;
  }
  if (options.help) {
    std::fputs(qx517log::kUsage, stdout);
    return qx517log::kExitRead;
  }
  if (options.version) {
    std::printf("qx517-log %s\n", QX517_VERSION);
    return qx517log::kExitRead;
  }

  // A reader that went away (qx517-log | head -1) is a failed write, answered with exit 1 once
  // the reading has released the port, not a death mid-reading.
  signal(SIGPIPE, SIG_IGN);

  // SIGINT and SIGTERM stay pending while a reading runs; the run asks for them after each
  // line and waits for them between rounds.
  const sigset_t stops = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  settings::Settings s;
  std::vector<std::string> problems;
  if (!qx517log::LoadSettings(options.settingsFile, qx517log::DefaultSettingsFiles(), s,
                              problems)) {
    for (const std::string& p : problems) std::fprintf(stderr, "qx517-log: %s\n", p.c_str());
    return qx517log::kExitSettings;
  }

  qx517log::Services io;
  io.conversionTicks = SleepingTicks;
  io.nowMs = MonotonicMs;
  io.sleepMs = SleepUnlessStopped;
  io.stopRequested = StopPending;
  io.wallNow = [] { return std::time(nullptr); };
  io.write = WriteLine;
  io.complain = [](const std::string& words) {
    std::fprintf(stderr, "qx517-log: %s\n", words.c_str());
  };
  return qx517log::Run(options, s, io);
}
