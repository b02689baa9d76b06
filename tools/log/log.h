// qx517-log: the two chips of the settings file read in rounds, one line per reading, for
// scripts, log files and monitoring. The program's main() supplies the clocks, the output and
// the signals; tests supply their own.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sensor/sensor.h"
#include "settings/settings.h"
#include "tools/reading/reading.h"

namespace qx517log {

constexpr int kExitRead = 0;      // every reading succeeded
constexpr int kExitFailed = 1;    // a reading failed, or the output could not be written
constexpr int kExitSettings = 2;  // bad arguments or settings

enum class Format { kText, kCsv, kJson, kValue };

struct Options {
  std::string settingsFile;  // empty: the places DefaultSettingsFiles names
  int64_t everyMs = 60000;   // from the start of one round to the start of the next
  uint64_t count = 1;        // rounds; 0 = until stopped
  bool fahrenheit = false;
  Format format = Format::kText;
  bool header = true;  // csv: the header line first (off for appending to a file that has one)
  int chip = -1;       // 0 or 1: that chip only; -1 both
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Parses the arguments after the program's name into options. Returns an empty string, or what
// is wrong with them in one line.
std::string ParseArguments(const std::vector<std::string>& args, Options& options);

// The settings' discovery and checks, one reading and its words, the time stamps and the CSV
// rows, shared with qx517-chart.
using qx517reading::CsvHeader;
using qx517reading::DefaultSettingsFiles;
using qx517reading::ErrorWords;
using qx517reading::LoadSettings;
using qx517reading::ReadChip;
using qx517reading::Reading;
using qx517reading::Stamp;

// The reading's line in that format, with its line end.
std::string Line(Format format, const Reading& r, bool fahrenheit);

// What a run needs from outside.
struct Services {
  TickSource conversionTicks;                     // the sensor unit's conversion wait
  std::function<int64_t()> nowMs;                 // a monotonic clock for the schedule
  std::function<bool(int64_t ms)> sleepMs;        // up to ms; false when a stop came first
  std::function<bool()> stopRequested;            // asked after each line
  std::function<std::time_t()> wallNow;           // for the time stamps
  std::function<bool(const std::string&)> write;  // writes and flushes; false when it failed
  // For --format value, which prints nothing for a failed reading: why, for stderr (may be
  // empty).
  std::function<void(const std::string&)> complain;
};

// The rounds options ask for, each chip 0 then chip 1, a line per reading. A round starts
// everyMs after the one before on a fixed schedule, at once when the one before took longer.
// Ends early after a line when a stop is requested, and after the round when the settings name
// a port type or port that does not exist (kExitSettings). Returns kExitRead, kExitFailed or
// kExitSettings.
int Run(const Options& options, const settings::Settings& s, const Services& io);

}  // namespace qx517log
