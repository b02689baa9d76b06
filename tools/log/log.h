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

// Where the settings are read when --settings is not given, in order: the file the installed
// QX517 reads, then qx517ini.txt in the current directory.
std::vector<std::string> DefaultSettingsFiles();

// Reads the settings with QX517's checks: file when given, else the first of defaults that
// exists. Returns true, or false with the lines for stderr in problems: the messages the window
// would show before it ends (and an id's bad pair, which the window reports and reads on with),
// or why no file could be read.
bool LoadSettings(const std::string& file, const std::vector<std::string>& defaults,
                  settings::Settings& s, std::vector<std::string>& problems);

// One reading, as it is printed.
struct Reading {
  std::time_t time = 0;  // when it began
  int chip = 0;
  std::array<uint8_t, 8> rom{};
  bool ok = false;
  double value = 0.0;  // in the unit asked for, when ok
  int status = 0;      // the RZN status: 0, or the step that failed
  int32_t driverResult = 0;
  std::string error;  // what went wrong, in words, when not ok
};

// Chip chip of s, through one session, as the window reads it; time stamps it.
Reading ReadChip(const settings::Settings& s, int chip, bool fahrenheit, const TickSource& ticks,
                 std::time_t time);

// What a failed reading's status and driver result mean.
std::string ErrorWords(int status, int32_t driverResult);

// ISO 8601 to the second with the local offset: 2026-12-24T10:15:02+01:00.
std::string Stamp(std::time_t t);

std::string CsvHeader();  // with its line end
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
