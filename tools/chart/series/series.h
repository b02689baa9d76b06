// qx517-chart's data, without Qt: the readings of the two chips over time, qx517-log's CSV read
// back (also a file that is still being written), and the reduced lines a chart of a given
// width draws. Values are kept in degrees Celsius; a failed reading is kept as a gap.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tools/reading/reading.h"

namespace qx517chart {

constexpr int kChips = 2;

// One reading on a chip's line.
struct Point {
  int64_t timeMs = 0;                                         // since the epoch
  double celsius = std::numeric_limits<double>::quiet_NaN();  // NaN: the reading failed
  int status = 0;
  int32_t driverResult = 0;
  bool ok() const { return !std::isnan(celsius); }
};

// A chip's readings in time order, with the id and family they were read under.
struct Line {
  std::string id;  // the settings file's 16 hex digits; empty until known
  std::string family;
  std::vector<Point> points;
};

struct Stats {
  std::size_t readings = 0;  // in the range, failed ones included
  std::size_t failed = 0;
  double min = 0.0;  // of the good readings in the range, when there are any
  double max = 0.0;
};

class SeriesModel {
 public:
  // Adds a reading in time order (a point older than the last is put in its place).
  void Add(int chip, const std::string& id, const std::string& family, const Point& p);
  void SetChip(int chip, const std::string& id, const std::string& family);
  const Line& line(int chip) const { return lines_[chip]; }
  bool empty() const { return lines_[0].points.empty() && lines_[1].points.empty(); }
  void Clear();

  // The first and last time of either line; false when both are empty.
  bool Span(int64_t& first, int64_t& last) const;
  // What the readings of chip from t0 to t1 (both included) hold.
  Stats StatsIn(int chip, int64_t t0, int64_t t1) const;
  // Two good readings further apart than this are not joined: the logger was not running. Three
  // times the line's usual step (the median), so a reading or two late still joins.
  int64_t BreakMs(int chip) const;

 private:
  std::array<Line, kChips> lines_;
  mutable std::array<int64_t, kChips> breakMs_{};
  mutable std::array<std::size_t, kChips> breakFor_{};  // the point count breakMs_ was found for
};

// The reading as qx517-chart keeps it; false for one that names no chip 0 or 1.
bool FromReading(const qx517reading::Reading& r, bool fahrenheit, Point& p);

// qx517-log's CSV read back a piece at a time, as a growing file delivers it: only complete
// lines are taken, a torn last line waits for its end. The header may come again anywhere (a
// file appended to by several runs); a line that is not a row of the header's columns is
// counted and skipped.
class CsvLogReader {
 public:
  // Takes the next bytes of the file into model.
  void Feed(std::string_view bytes, SeriesModel& model);
  void Reset();

  std::size_t rows() const { return rows_; }
  std::size_t badLines() const { return badLines_; }
  const std::string& lastBadLine() const { return lastBad_; }  // with its number
  std::size_t pending() const { return tail_.size(); }         // bytes of a torn line

 private:
  void TakeLine(std::string_view line, SeriesModel& model);

  std::string tail_;
  std::size_t lineNumber_ = 0;
  std::size_t rows_ = 0;
  std::size_t badLines_ = 0;
  std::string lastBad_;
};

// One row of qx517-log's CSV; false when it is not one (the header included).
bool ParseCsvRow(std::string_view line, int& chip, std::string& id, std::string& family, Point& p);
// 2026-12-24T10:15:02+01:00 (or Z, or the seconds since the epoch qx517-log prints when the
// local time is unknown) as milliseconds since the epoch.
bool ParseStamp(std::string_view text, int64_t& ms);

// Both lines as qx517-log's CSV, header first, rows in time order (chip 0 first at one time),
// values in the unit asked for.
std::string ToCsv(const SeriesModel& model, bool fahrenheit);

// A line reduced for a chart columns wide showing t0 to t1: per column the first, lowest,
// highest and last good reading in time order, so the drawing is the one of every point; a
// reading each side of the range, so the line runs to the edges; broken into segments at
// failed readings and where the readings are further apart than breakMs.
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
};
Reduced Reduce(const Line& line, int64_t t0, int64_t t1, int columns, int64_t breakMs);

}  // namespace qx517chart
