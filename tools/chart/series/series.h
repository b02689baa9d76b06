// qx517-chart's data, without Qt: the readings of each chip over time, qx517-log's CSV read
// back (also a file that is still being written, or replaced), the reduced lines a chart of a
// given width draws, the marks of failed readings, the reading nearest the pointer, and round
// ticks for both axes. Values are kept in degrees Celsius; a failed reading is kept as a gap.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/reading/reading.h"

namespace qx517chart {

// A chart of more lines than this could not be read; a row naming a higher chip is not one.
constexpr int kMaxChips = 64;
// What a chip can log: from 2000 on (a device without a battery clock starts in 1970), up to a
// day ahead of now (a clock set a time zone wrong), within the chips' range.
constexpr int64_t kEarliestMs = 946684800000;  // 2000-01-01T00:00:00Z
constexpr int64_t kAheadMs = 86400000;
constexpr double kLowestCelsius = -55.0;
constexpr double kHighestCelsius = 125.0;
// qx517-log's rows are under 200 bytes; a longer line is not one of them.
constexpr std::size_t kMaxLineBytes = 4096;
// A log is read this much at a time, so memory follows the readings, not the file.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// One reading on a chip's line: 16 bytes, so a year of two chips every 10 s fits in 100 MB.
struct Point {
  int64_t timeMs = 0;                                       // since the epoch
  float celsius = std::numeric_limits<float>::quiet_NaN();  // NaN: the reading failed
  int32_t failure = -1;  // the index of its Failure in its line; -1: a good reading
  bool ok() const { return failure < 0; }
};

// What a failed reading reported.
struct Failure {
  int status = 0;
  int32_t driverResult = 0;
};

// A chip's readings in time order, with the id, family and name they were read under.
struct Line {
  int chip = 0;
  std::string id;  // the settings file's 16 hex digits; empty until known
  std::string family;
  std::string name;               // the settings' name for the chip; may be empty
  std::deque<Point> points;       // blocks, not one buffer that doubles as it grows
  std::vector<Failure> failures;  // of the failed points, as they came
  // When each failure was, in time order, with its index in failures.
  std::vector<std::pair<int64_t, int32_t>> failedAt;
  const Failure& FailureOf(int32_t failure) const {
    return failures[static_cast<std::size_t>(failure)];
  }
};

// What the legend calls a line: its name, else its id and family, else "chip N".
std::string LineName(const Line& line);

struct Stats {
  std::size_t readings = 0;  // in the range, failed ones included
  std::size_t failed = 0;
  double min = 0.0;  // of the good readings in the range, when there are any
  double max = 0.0;
};

class SeriesModel {
 public:
  // Adds a reading in time order (a point older than the last is put in its place). A failed
  // reading (failure given) is kept with what it reported.
  void Add(int chip, const Point& p, const Failure* failure = nullptr);
  // Names a chip's line; without a name, its name stays as it was.
  void SetChip(int chip, std::string_view id, std::string_view family, std::string_view name);
  void SetChip(int chip, std::string_view id, std::string_view family);
  // The line of a chip (an empty one when it has none).
  const Line& line(int chip) const;
  const std::vector<Line>& lines() const { return lines_; }  // in the order of their chips
  bool empty() const;
  void Clear();  // the readings go, the lines and their names stay

  // The first and last time of any line; false when all are empty.
  bool Span(int64_t& first, int64_t& last) const;
  // What the readings of chip from t0 to t1 (both included) hold.
  Stats StatsIn(int chip, int64_t t0, int64_t t1) const;
  // Two good readings further apart than this are not joined: the logger was not running. Three
  // times the line's usual step (the median), so a reading or two late still joins.
  int64_t BreakMs(int chip) const;
  std::size_t failed() const;  // of all lines

 private:
  Line& At(int chip);

  std::vector<Line> lines_;
  std::vector<int> slot_ = std::vector<int>(kMaxChips, -1);  // chip -> index in lines_
  mutable std::vector<int64_t> breakMs_;
  mutable std::vector<std::size_t> breakFor_;  // the point count breakMs_ was found for
};

// The reading as qx517-chart keeps it; false for one that names no chip it can show.
bool FromReading(const qx517reading::Reading& r, bool fahrenheit, Point& p);

// One row of qx517-log's CSV, its text fields views into the line (or into scratch, for a field
// with doubled quotes).
struct CsvRow {
  int chip = 0;
  std::string_view id;
  std::string_view family;
  std::string_view name;
  bool named = false;  // the row has the name column
  Point point;
  Failure failure;
};

// Whether line is a row a chip could have logged by nowMs (see kEarliestMs); false for the
// header and anything else.
bool ParseCsvRow(std::string_view line, int64_t nowMs, CsvRow& row, std::string& scratch);
// 2026-12-24T10:15:02+01:00 (or Z, or the seconds since the epoch qx517-log prints when the
// local time is unknown) as milliseconds since the epoch.
bool ParseStamp(std::string_view text, int64_t& ms);

// qx517-log's CSV read back a piece at a time, as a growing file delivers it: only complete
// lines are taken, a torn last line waits for its end. The header may come again anywhere (a
// file appended to by several runs), with or without the name column and a byte order mark; a
// line that is not a row of those columns is counted and skipped, as is one longer than
// kMaxLineBytes.
class CsvLogReader {
 public:
  CsvLogReader();
  // Takes the next bytes of the file into model.
  void Feed(std::string_view bytes, SeriesModel& model);
  void Reset();
  // The clock rows are checked against (tests set their own).
  void SetClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

  std::size_t rows() const { return rows_; }
  std::size_t badLines() const { return badLines_; }
  const std::string& lastBadLine() const { return lastBad_; }  // with its number
  std::size_t pending() const { return tail_.size(); }         // bytes of a torn line

 private:
  void TakeLine(std::string_view line, SeriesModel& model);
  void Bad(std::string_view what);

  std::function<int64_t()> nowMs_;
  int64_t now_ = 0;  // read once a piece
  std::string tail_;
  std::string scratch_;
  bool skipping_ = false;  // in a line too long to be a row
  std::size_t lineNumber_ = 0;
  std::size_t rows_ = 0;
  std::size_t badLines_ = 0;
  std::string lastBad_;
};

// A log followed by its name as tail -F follows one: a file that does not exist yet is waited
// for, one replaced by another file is read from its start, one cut shorter is read again; a
// FIFO, device or directory is refused (opened without blocking, so a FIFO cannot hold the
// window up).
class LogFollower {
 public:
  enum class State {
    kWaiting,     // no such file (yet, or any more)
    kReading,     // following it
    kUnreadable,  // it exists but cannot be opened; tried again at the next poll
    kRefused,     // not a regular file: not tried again
  };
  struct Result {
    bool restarted = false;  // the readings were cleared and the file read from its start
    bool grew = false;       // new bytes were read
  };

  explicit LogFollower(std::string path);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Reads what the file holds beyond what was read, up to its size when the call began, in
  // pieces of kChunkBytes.
  Result Poll(CsvLogReader& reader, SeriesModel& model);
  State state() const { return state_; }
  const std::string& problem() const { return problem_; }  // for kUnreadable and kRefused
  const std::string& path() const { return path_; }

 private:
  void Close();

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t offset_ = 0;
  State state_ = State::kWaiting;
  std::string problem_;
  std::vector<char> buffer_;
};

// Every line as qx517-log's CSV, header first, rows in time order (the lower chip first at one
// time), values in the unit asked for.
std::string ToCsv(const SeriesModel& model, bool fahrenheit);

// A line reduced for a chart columns wide showing t0 to t1: per column the first, lowest,
// highest and last good reading in time order, so the drawing is the one of every point; a
// reading each side of the range, so the line runs to the edges; broken into segments at
// failed readings and where the readings are further apart than breakMs, where that leaves a
// gap of a column or more.
struct XY {
  double x;  // ms since the epoch
  double y;  // degrees Celsius
};
struct Reduced {
  std::vector<std::vector<XY>> segments;
  std::size_t pointsIn = 0;  // readings looked at
  std::size_t pointsOut = 0;
  double min = 0.0;  // of what is drawn, when pointsOut > 0
  double max = 0.0;
  bool fitted = false;  // good readings from t0 to t1 were found: their lowest and highest
  double fitMin = 0.0;
  double fitMax = 0.0;
};
Reduced Reduce(const Line& line, int64_t t0, int64_t t1, int columns, int64_t breakMs);

// The failed readings of a line from t0 to t1 as marks on the time axis of a chart columns
// wide: the first failure of each column, with how many the column holds.
struct Mark {
  int64_t timeMs;
  int32_t failure;  // its index in the line's failures
  std::size_t count;
};
std::vector<Mark> FailureMarks(const Line& line, int64_t t0, int64_t t1, int columns);

// The good reading nearest the pointer at (timeMs, celsius), in pixels of a chart whose pixel
// is msPerPixel wide and celsiusPerPixel high, among the readings at most radius pixels to
// either side of it; the nearest reading of the nearest line.
struct Hit {
  int chip;
  std::size_t point;
};
std::optional<Hit> Nearest(const SeriesModel& model, int64_t timeMs, double celsius,
                           double msPerPixel, double celsiusPerPixel, double radius);

// Round ticks for a value axis showing lo to hi: a step of 1, 2 or 5 times a power of ten,
// the first and last ticks a step or less beyond lo and hi, at most maxTicks of them.
struct ValueTicks {
  double first = 0.0;
  double last = 0.0;
  double step = 1.0;
  int decimals = 0;  // what the step needs
};
ValueTicks RoundValueTicks(double lo, double hi, int maxTicks);

// Round ticks for a time axis showing t0 to t1 (ms since the epoch), at most maxTicks: at
// whole seconds, minutes, hours, days (weeks on Mondays), months or years of the local time
// that offsetMs gives (local minus UTC at a time). Labels carry the date where the time shown
// crosses midnight (on the first tick and each new day's) and the year where it crosses a
// year.
struct TimeTick {
  int64_t timeMs;
  std::string label;
};
using UtcOffset = std::function<int64_t(int64_t utcMs)>;
std::vector<TimeTick> RoundTimeTicks(int64_t t0, int64_t t1, int maxTicks,
                                     const UtcOffset& offsetMs);
// The system's local offset (the TZ of the process).
int64_t LocalOffsetMs(int64_t utcMs);
// A time as the chart writes it: "24 Dec 2026 10:15:02" in local time.
std::string FormatTime(int64_t timeMs, const UtcOffset& offsetMs, bool seconds = true);

}  // namespace qx517chart
