// What qx517-chart is asked to show, from its command line, and the thread that reads every
// chip of the settings' [chips] in rounds off the window's thread, through the reading code
// qx517-log uses. No Qt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tools/reading/reading.h"

namespace qx517chart {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // bad arguments or settings

struct Options {
  std::string settingsFile;  // empty: the places DefaultSettingsFiles names
  int64_t everyMs = 10000;
  std::string logFile;  // not empty: show this log of qx517-log instead of reading the chips
  bool fahrenheit = false;
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Parses the arguments after the program's name. Returns an empty string, or what is wrong with
// them in one line.
std::string ParseArguments(const std::vector<std::string>& args, Options& options);

// Reads every chip of the settings, in the order of their keys, every everyMs, on a fixed schedule
// as qx517-log keeps it (a round that takes longer starts the next at once), each reading handed to
// deliver on the reading thread as soon as it is known, in degrees Celsius.
class LiveReader {
 public:
  using Deliver = std::function<void(const qx517reading::Reading&)>;

  LiveReader() = default;
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;
  ~LiveReader() { Stop(); }

  void Start(const settings::ToolSettings& s, int64_t everyMs, Deliver deliver);
  // Asks the thread to end and waits for it: at once between rounds and in a reading's waits
  // (the reading is then abandoned and its port released), else once the driver call under way
  // returns.
  void Stop();
  // Asks the thread to end without waiting for it (Stop or the destructor then waits).
  void RequestStop();

 private:
  void Run(settings::ToolSettings s, int64_t everyMs, Deliver deliver);
  bool SleepMs(int64_t ms);  // false when asked to stop

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qx517chart
