#include "tools/chart/live/live.h"

#include <time.h>

#include <chrono>
#include <ctime>

#include "platform/platform.h"

namespace qx517chart {

const char kUsage[] =
    "Usage: qx517-chart [--settings FILE] [--every SECONDS] [--fahrenheit]\n"
    "       qx517-chart [--fahrenheit] --log FILE\n"
    "       qx517-chart [--fahrenheit] [--] FILE\n"
    "       qx517-chart --help | --version\n"
    "\n"
    "Plots the thermometers of QX517's settings file as they are read, or a CSV log\n"
    "written by qx517-log (also one still being written, or replaced, which it follows).\n"
    "\n"
    "  --settings FILE  the settings file (default: /etc/qx517/qx517ini.txt, or when that is\n"
    "                   missing qx517ini.txt in the current directory)\n"
    "  --every SECONDS  from the start of one round of the chips to the start of the next\n"
    "                   (default 10; 1 to 86400, decimals allowed)\n"
    "  --log FILE       show the CSV of qx517-log --format csv instead of reading the chips\n"
    "  --fahrenheit     start in degrees Fahrenheit (the window switches between the two)\n"
    "  --version        the program's version\n"
    "  --               ends the options: a FILE after it is a log, whatever its name\n"
    "\n"
    "A log that does not exist yet is waited for; one that is not a file is refused in the\n"
    "window's status line.\n"
    "\n"
    "Exit status: 0 when the window was closed, 2 for bad arguments or settings.\n";

std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  static constexpr qx517reading::OptionSpec kOptions[] = {
      {"--settings", true}, {"--every", true}, {"--log", true}, {"--fahrenheit", false}};
  qx517reading::CommandLine line;
  if (std::string p = qx517reading::ParseCommandLine(args, kOptions, line); !p.empty()) return p;
  if (line.help || line.version) {
    options = Options{};
    options.help = line.help;
    options.version = line.version;
    return {};
  }
  Options o;
  bool logGiven = false;
  bool liveGiven = false;  // --settings or --every
  const auto takeLog = [&](const std::string& file) {
    if (logGiven) return "one log file only, not also '" + file + "'";
    o.logFile = file;
    logGiven = true;
    return std::string();
  };
  for (const auto& [name, value] : line.options) {
    std::string problem;
    if (name == "--fahrenheit") {
      o.fahrenheit = true;
    } else if (name == "--settings") {
      if (value.empty()) return "--settings needs a file name";
      o.settingsFile = value;
      liveGiven = true;
    } else if (name == "--every") {
      problem = qx517reading::ParseEvery(value, o.everyMs);
      liveGiven = true;
    } else if (value.empty()) {
      return "--log needs a file name";
    } else {
      problem = takeLog(value);
    }
    if (!problem.empty()) return problem;
  }
  for (const std::string& file : line.operands) {
    if (std::string problem = takeLog(file); !problem.empty()) return problem;
  }
  if (logGiven && liveGiven) return "--settings and --every read the chips; a log is shown alone";
  options = o;
  return {};
}

namespace {

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void LiveReader::Start(const settings::ToolSettings& s, int64_t everyMs, Deliver deliver) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&LiveReader::Run, this, s, everyMs, std::move(deliver));
}

void LiveReader::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void LiveReader::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool LiveReader::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void LiveReader::Run(settings::ToolSettings s, int64_t everyMs, Deliver deliver) {
  const auto stopped = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  };
  const auto sleep = [this](int64_t ms) { return SleepMs(ms); };
  const auto wallNow = [] { return std::time(nullptr); };
  const int64_t start = MonotonicMs();
  for (int64_t slot = 0;; ++slot) {
    const int64_t due = start + slot * everyMs;
    int64_t now = MonotonicMs();
    // Late: this round starts at once and takes the place it falls in, as in qx517-log.
    if (now >= due) slot = (now - start) / everyMs;
    for (; now < due; now = MonotonicMs()) {
      if (!SleepMs(due - now)) return;
    }
    for (const settings::Chip& chip : s.chips) {
      if (stopped()) return;
      qx517reading::Reading r;
      if (!qx517reading::ReadChipWhenFree(s, chip, false, platform::GetTickCount, wallNow, sleep,
                                          r)) {
        return;
      }
      deliver(r);
    }
  }
}

}  // namespace qx517chart
