// qx517-log: the chips of the settings file (or every thermometer on the adapter) read in
// rounds, one line per reading, for scripts, log files and monitoring. The program's main()
// supplies the clocks, the output and the signals; tests supply their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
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
  std::string output;        // empty: standard output
  int64_t everyMs = 60000;   // from the start of one round to the start of the next
  uint64_t count = 1;        // rounds; 0 = until stopped
  bool fahrenheit = false;
  Format format = Format::kText;
  bool header = true;  // csv: the header line first (off for appending to a file that has one)
  int chip = -1;       // the chip of that key in [chips] only; -1 every one
  bool all = false;    // every thermometer on the adapter, the settings' chips among them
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

// How a line fared: written whole; not written, which ends the run (kExitFailed); or dropped
// because a stop came while the output blocked, which ends it as the stop does.
enum class Written { kYes, kFailed, kStopped };

// What a run needs from outside.
struct Services {
  TickSource conversionTicks;                        // the sensor unit's conversion wait
  std::function<int64_t()> nowMs;                    // a monotonic clock for the schedule
  std::function<bool(int64_t ms)> sleepMs;           // up to ms; false when a stop came first
  std::function<bool()> stopRequested;               // asked after each line
  std::function<std::time_t()> wallNow;              // for the time stamps
  std::function<Written(const std::string&)> write;  // writes and flushes a line
  // For --format value, which prints nothing for a failed reading: why, for stderr (may be
  // empty).
  std::function<void(const std::string&)> complain;
};

// The rounds options ask for, each chip of the settings in key order (--chip: that one; --all:
// with every other thermometer a search finds at the start), a line per reading (after the CSV
// header when the output is not a file given by --output, whose OutputFile writes it). A round
// starts everyMs after the one before on a fixed schedule, at once when the one before took longer.
// Ends early when a stop is requested (a reading under way is abandoned), and after the round
// when the settings name a port type or port that does not exist (kExitSettings). Returns
// kExitRead, kExitFailed or kExitSettings.
int Run(const Options& options, const settings::ToolSettings& s, const Services& io);

// --output FILE: rows appended to a file that logrotate may rename, delete or truncate, and a
// disk that may fill up. Each row reaches the file whole or not at all: one write, a short one
// cut back off the file. A row that cannot be written is kept, in order, and written first once
// writing works again; past maxKept rows the oldest are dropped and counted. One message when
// writing starts failing, one when it works again.
class OutputFile {
 public:
  // About a day of readings at the fastest pace, a month of one chip read every minute.
  static constexpr std::size_t kMaxKept = 50000;
  using Complain = std::function<void(const std::string&)>;

  // header (with its line end, or empty) goes before the first row of an empty file.
  OutputFile(std::string path, std::string header, Complain complain,
             std::size_t maxKept = kMaxKept);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The first open, creating the file (0644 less the umask): "" or why it cannot be used at all
  // (a directory, not a regular file, no permission): a run should not start.
  std::string Open();
  // Lets the file go and opens it again by name (SIGHUP after a rotation).
  void Reopen();
  // Writes the rows kept, then row; keeps what cannot be written. Before each row the name is
  // looked at again: a file renamed, deleted or replaced is let go and the name opened anew,
  // and an empty one (new, or truncated by copytruncate) gets the header first.
  void Write(const std::string& row);

  std::size_t Kept() const { return kept_.size(); }
  uint64_t Dropped() const { return dropped_; }

 private:
  bool Ensure();                            // open, and the file the name names
  bool WriteWhole(const std::string& row);  // false, with nothing left of it, when not whole
  void Close();

  std::string path_;
  std::string header_;
  Complain complain_;
  std::size_t maxKept_;
  int fd_ = -1;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  std::deque<std::string> kept_;
  uint64_t dropped_ = 0;
  bool failing_ = false;
  uint64_t droppedWhileFailing_ = 0;
  std::string why_;  // why the last write or open failed
};

}  // namespace qx517log
