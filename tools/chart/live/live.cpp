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
    "Plots the two thermometers of QX517's settings file as they are read, or a CSV log\n"
    "written by qx517-log (also one still being written, which it follows).\n"
    "\n"
    "  --settings FILE  the settings file (default: /etc/qx517/qx517ini.txt, or when that is\n"
    "                   missing qx517ini.txt in the current directory)\n"
    "  --every SECONDS  from the start of one round of both chips to the start of the next\n"
    "                   (default 10; 2 to 86400, decimals allowed)\n"
    "  --log FILE       show the CSV of qx517-log --format csv instead of reading the chips\n"
    "  --fahrenheit     start in degrees Fahrenheit (the window switches between the two)\n"
    "  --version        the program's version\n"
    "  --               ends the options: a FILE after it is a log, whatever its name\n"
    "\n"
    "Exit status: 0 when the window was closed, 2 for bad arguments or settings, or a log\n"
    "that cannot be read.\n";

std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  // As in qx517-log: --help or --version anywhere before "--" wins over what is wrong.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      options = Options{};
      options.help = arg != "--version";
      options.version = arg == "--version";
      return {};
    }
  }
  Options o;
  bool options_ended = false;
  bool logGiven = false;
  bool liveGiven = false;  // --settings or --every
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.rfind("-", 0) != 0 || arg == "-") {
      if (logGiven) return "one log file only, not also '" + arg + "'";
      o.logFile = arg;
      logGiven = true;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return "unknown option '" + arg + "'";
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool inlineValue = eq != std::string::npos;
    if (name == "--fahrenheit") {
      if (inlineValue) return "--fahrenheit takes no value";
      o.fahrenheit = true;
      continue;
    }
    if (name != "--settings" && name != "--every" && name != "--log") {
      return "unknown option '" + name + "'";
    }
    std::string value;
    if (!qx517reading::OptionValue(args, i, value)) return name + " needs a value";
    if (name == "--settings") {
      if (value.empty()) return "--settings needs a file name";
      o.settingsFile = value;
      liveGiven = true;
    } else if (name == "--every") {
      int64_t ms = 0;
      if (!qx517reading::ParseSeconds(value, ms) || ms < kMinEveryMs || ms > kMaxEveryMs) {
        return "--every takes seconds from 2 (a round reads two chips of about two seconds "
               "each) to 86400, such as 10 or 2.5, not '" +
               value + "'";
      }
      o.everyMs = ms;
      liveGiven = true;
    } else {
      if (value.empty()) return "--log needs a file name";
      if (logGiven) return "one log file only, not also '" + value + "'";
      o.logFile = value;
      logGiven = true;
    }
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

// The tick counter, read once a millisecond: the conversion wait lasts its 1800 ms as in the
// window, without holding a core for it.
uint32_t SleepingTicks() {
  const timespec ms{0, 1000000};
  nanosleep(&ms, nullptr);
  return platform::GetTickCount();
}

}  // namespace

void LiveReader::Start(const settings::Settings& s, int64_t everyMs, Deliver deliver) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&LiveReader::Run, this, s, everyMs, std::move(deliver));
}

void LiveReader::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LiveReader::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void LiveReader::Run(settings::Settings s, int64_t everyMs, Deliver deliver) {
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
    for (int chip = 0; chip < 2; ++chip) {
      if (stopped()) return;
      qx517reading::Reading r;
      if (!qx517reading::ReadChipWhenFree(s, chip, false, SleepingTicks, wallNow, sleep, r)) {
        return;
      }
      deliver(r);
    }
  }
}

}  // namespace qx517chart
