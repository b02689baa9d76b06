// qx517-chart's data: the series model, qx517-log's CSV read back (gaps, failed readings, a
// header again mid-file, lines that are not rows, a growing file's torn last line), and the
// reduction a chart draws, checked against every point.
#include "tools/chart/series/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/chart/live/live.h"

namespace {

using qx517chart::CsvLogReader;
using qx517chart::Point;
using qx517chart::Reduce;
using qx517chart::SeriesModel;

constexpr int64_t kT0 = 1798103702000;  // 2026-12-24T09:15:02Z

Point Good(int64_t t, double c) {
  Point p;
  p.timeMs = t;
  p.celsius = c;
  return p;
}

Point Failed(int64_t t, int status = 4, int32_t result = 0) {
  Point p;
  p.timeMs = t;
  p.status = status;
  p.driverResult = result;
  return p;
}

// ---- Time stamps and rows -------------------------------------------------------------------

TEST(ChartCsv, StampsInEveryOffset) {
  struct Row {
    const char* text;
    bool ok;
    int64_t ms;
  } rows[] = {
      {"2026-12-24T10:15:02+01:00", true, kT0},
      {"2026-12-24T09:15:02Z", true, kT0},
      {"2026-12-24T04:45:02-04:30", true, kT0},
      {"2026-12-25T00:15:02+15:00", true, kT0},
      {"1798103702", true, kT0},  // what qx517-log prints when it knows no local time
      {"2024-02-29T00:00:00+00:00", true, 1709164800000},
      {"2026-12-24T10:15:02", false, 0},  // no offset: which time it was is unknown
      {"2026-12-24T10:15:02+0100", false, 0},
      {"2026-13-24T10:15:02+01:00", false, 0},
      {"2026-12-24 10:15:02+01:00", false, 0},
      {"", false, 0},
  };
  for (const Row& r : rows) {
    int64_t ms = 0;
    EXPECT_EQ(qx517chart::ParseStamp(r.text, ms), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(ms, r.ms) << r.text;
    }
  }
  // qx517-log's own stamps read back to the second, whatever the local offset.
  int64_t ms = 0;
  ASSERT_TRUE(qx517chart::ParseStamp(qx517reading::Stamp(kT0 / 1000), ms));
  EXPECT_EQ(ms, kT0);
}

TEST(ChartCsv, RowsAndLinesThatAreNotRows) {
  struct Row {
    const char* line;
    bool ok;
    double celsius;  // NaN: a failed reading
  } rows[] = {
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.50,C,0,0", true, 21.5},
      {"2026-12-24T10:15:02+01:00,1,6D00000B7C33E528,DS18B20,73.40,F,0,0", true, 23.0},
      {"2026-12-24T10:15:02+01:00,1,6D00000B7C33E528,DS18B20,,C,4,0", true, NAN},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"DS1820\",-0.50,C,0,0", true, -0.5},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"unknown, family\",,C,0,0", true, NAN},
      {"time,chip,id,family,value,unit,status,driver_result", false, 0},
      {"2026-12-24T10:15:02+01:00,2,8F0008019D4A2110,DS1820,21.50,C,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A21,DS1820,21.50,C,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.50,K,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,-999.00,C,9,-17", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.5x,C,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,nan,C,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.50,C,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.50,C,0,0,", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"DS1820,21.50,C,0,0", false, 0},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS\"1820,21.50,C,0,0", false, 0},
  };
  for (const Row& r : rows) {
    int chip = -1;
    std::string id;
    std::string family;
    Point p;
    ASSERT_EQ(qx517chart::ParseCsvRow(r.line, chip, id, family, p), r.ok) << r.line;
    if (!r.ok) continue;
    EXPECT_EQ(p.timeMs, kT0) << r.line;
    if (std::isnan(r.celsius)) {
      EXPECT_FALSE(p.ok()) << r.line;
    } else {
      EXPECT_NEAR(p.celsius, r.celsius, 1e-9) << r.line;
    }
  }
}

// A log as qx517-log appends it: a run, a failed reading, a stop of 40 minutes, a second run
// with its header again, a line of something else, and a torn last line.
const char kLog[] =
    "time,chip,id,family,value,unit,status,driver_result\n"
    "2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS1820,21.50,C,0,0\n"
    "2026-12-24T10:15:04+01:00,1,6D00000B7C33E528,DS18B20,22.94,C,0,0\n"
    "2026-12-24T10:15:12+01:00,0,8F0008019D4A2110,DS1820,21.50,C,0,0\n"
    "2026-12-24T10:15:14+01:00,1,6D00000B7C33E528,DS18B20,,C,9,-17\n"
    "2026-12-24T10:15:22+01:00,0,8F0008019D4A2110,DS1820,21.00,C,0,0\r\n"
    "2026-12-24T10:15:24+01:00,1,6D00000B7C33E528,DS18B20,22.88,C,0,0\n"
    "time,chip,id,family,value,unit,status,driver_result\n"
    "2026-12-24T10:55:02+01:00,0,8F0008019D4A2110,DS1820,20.50,C,0,0\n"
    "qx517-log: cannot write the output: No space left on device\n"
    "2026-12-24T10:55:04+01:00,1,6D00000B7C33E528,DS18B20,22.50,C,0,0\n"
    "2026-12-24T10:55:12+01:00,0,8F0008019D4A2110,DS18";

TEST(ChartCsv, AGrowingLogReadInPiecesOfEverySize) {
  const std::string log = kLog;
  SeriesModel whole;
  CsvLogReader reader;
  reader.Feed(log, whole);
  EXPECT_EQ(reader.rows(), 8u);
  EXPECT_EQ(reader.badLines(), 1u);
  EXPECT_EQ(reader.lastBadLine().rfind("line 10: qx517-log:", 0), 0u) << reader.lastBadLine();
  EXPECT_EQ(reader.pending(),
            std::string("2026-12-24T10:55:12+01:00,0,8F0008019D4A2110,DS18").size());
  ASSERT_EQ(whole.line(0).points.size(), 4u);
  ASSERT_EQ(whole.line(1).points.size(), 4u);
  EXPECT_EQ(whole.line(0).id, "8F0008019D4A2110");
  EXPECT_EQ(whole.line(1).family, "DS18B20");
  EXPECT_FALSE(whole.line(1).points[1].ok());
  EXPECT_EQ(whole.line(1).points[1].status, 9);
  EXPECT_EQ(whole.line(1).points[1].driverResult, -17);
  EXPECT_DOUBLE_EQ(whole.line(0).points[2].celsius, 21.0);  // the CRLF line

  // Any cut gives the same readings: a torn line is taken once it is whole.
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    SeriesModel pieces;
    CsvLogReader r;
    r.Feed(std::string_view(log).substr(0, cut), pieces);
    r.Feed(std::string_view(log).substr(cut), pieces);
    ASSERT_EQ(r.rows(), 8u) << cut;
    ASSERT_EQ(r.badLines(), 1u) << cut;
    for (int chip = 0; chip < 2; ++chip) {
      ASSERT_EQ(pieces.line(chip).points.size(), whole.line(chip).points.size()) << cut;
      for (std::size_t i = 0; i < whole.line(chip).points.size(); ++i) {
        const Point& a = pieces.line(chip).points[i];
        const Point& b = whole.line(chip).points[i];
        ASSERT_EQ(a.timeMs, b.timeMs) << cut;
        ASSERT_EQ(a.ok(), b.ok()) << cut;
        if (a.ok()) {
          ASSERT_EQ(a.celsius, b.celsius) << cut;
        }
      }
    }
  }
  // The torn line's end arrives.
  reader.Feed("20,20.00,C,0,0\n", whole);
  EXPECT_EQ(reader.rows(), 9u);
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_DOUBLE_EQ(whole.line(0).points.back().celsius, 20.0);
}

TEST(ChartCsv, WrittenAsQx517LogWritesAndReadBack) {
  SeriesModel m;
  CsvLogReader reader;
  reader.Feed(std::string(kLog) + "20,20.00,C,0,0\n", m);
  for (const bool fahrenheit : {false, true}) {
    const std::string csv = qx517chart::ToCsv(m, fahrenheit);
    ASSERT_EQ(csv.rfind(qx517reading::CsvHeader(), 0), 0u);
    SeriesModel back;
    CsvLogReader again;
    again.Feed(csv, back);
    EXPECT_EQ(again.rows(), 9u);
    EXPECT_EQ(again.badLines(), 0u);
    for (int chip = 0; chip < 2; ++chip) {
      EXPECT_EQ(back.line(chip).id, m.line(chip).id);
      EXPECT_EQ(back.line(chip).family, m.line(chip).family);
      ASSERT_EQ(back.line(chip).points.size(), m.line(chip).points.size());
      for (std::size_t i = 0; i < m.line(chip).points.size(); ++i) {
        const Point& a = back.line(chip).points[i];
        const Point& b = m.line(chip).points[i];
        EXPECT_EQ(a.timeMs, b.timeMs);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.driverResult, b.driverResult);
        ASSERT_EQ(a.ok(), b.ok());
        // Two decimals of Fahrenheit are finer than two of Celsius.
        if (a.ok()) {
          EXPECT_NEAR(a.celsius, b.celsius, fahrenheit ? 0.003 : 1e-9);
        }
      }
    }
    // In time order, chip 0 first at one time, each row in the unit asked for.
    if (fahrenheit) {
      EXPECT_NE(csv.find(",0,8F0008019D4A2110,DS1820,70.70,F,0,0\n"), std::string::npos);
    }
  }
  const std::string csv = qx517chart::ToCsv(m, false);
  EXPECT_NE(csv.find(",1,6D00000B7C33E528,DS18B20,,C,9,-17\n"), std::string::npos);
  const std::size_t zero = csv.find(qx517reading::Stamp(kT0 / 1000 + 10) + ",0,");
  const std::size_t one = csv.find(qx517reading::Stamp(kT0 / 1000 + 12) + ",1,");
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(zero, one);
}

// ---- The model ------------------------------------------------------------------------------

TEST(ChartModel, OrderSpanStatsAndBreaks) {
  SeriesModel m;
  EXPECT_TRUE(m.empty());
  m.Add(0, "8F0008019D4A2110", "DS1820", Good(kT0 + 20000, 21.0));
  m.Add(0, "", "", Good(kT0, 22.0));  // older: put in its place; an empty id keeps the name
  m.Add(0, "", "", Failed(kT0 + 10000));
  m.Add(1, "6D00000B7C33E528", "DS18B20", Good(kT0 + 5000, 19.0));
  const auto& pts = m.line(0).points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].timeMs, kT0);
  EXPECT_FALSE(pts[1].ok());
  EXPECT_EQ(m.line(0).id, "8F0008019D4A2110");
  int64_t first = 0, last = 0;
  ASSERT_TRUE(m.Span(first, last));
  EXPECT_EQ(first, kT0);
  EXPECT_EQ(last, kT0 + 20000);

  const qx517chart::Stats all = m.StatsIn(0, kT0, kT0 + 20000);
  EXPECT_EQ(all.readings, 3u);
  EXPECT_EQ(all.failed, 1u);
  EXPECT_EQ(all.min, 21.0);
  EXPECT_EQ(all.max, 22.0);
  const qx517chart::Stats some = m.StatsIn(0, kT0 + 1, kT0 + 15000);
  EXPECT_EQ(some.readings, 1u);
  EXPECT_EQ(some.failed, 1u);

  // Readings every 10 s with one late by 15 s: still joined; a stop of a minute is not.
  SeriesModel r;
  for (int i = 0; i < 20; ++i) r.Add(0, "", "", Good(kT0 + i * 10000 + (i == 5 ? 15000 : 0), 1));
  EXPECT_EQ(r.BreakMs(0), 30000);
  m.Clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.line(0).id, "8F0008019D4A2110");
}

TEST(ChartModel, LiveReadingsKeptInCelsius) {
  qx517reading::Reading r;
  r.time = kT0 / 1000;
  r.chip = 1;
  r.ok = true;
  r.value = 73.4;
  Point p;
  ASSERT_TRUE(qx517chart::FromReading(r, true, p));
  EXPECT_NEAR(p.celsius, 23.0, 1e-9);
  EXPECT_EQ(p.timeMs, kT0);
  r.ok = false;
  r.status = 4;
  ASSERT_TRUE(qx517chart::FromReading(r, false, p));
  EXPECT_FALSE(p.ok());  // a gap, never -999
  EXPECT_EQ(p.status, 4);
  r.chip = 2;
  EXPECT_FALSE(qx517chart::FromReading(r, false, p));
}

// ---- The reduction --------------------------------------------------------------------------

// What a column of the chart shows of the points in it: its lowest and highest value.
struct Column {
  bool any = false;
  double min = 0, max = 0;
};

std::vector<Column> Columns(const std::vector<std::vector<qx517chart::XY>>& segments, int64_t t0,
                            int64_t t1, int columns) {
  std::vector<Column> out(static_cast<std::size_t>(columns));
  for (const auto& s : segments) {
    for (const qx517chart::XY& xy : s) {
      const int c = static_cast<int>(std::floor((xy.x - t0) / double(t1 - t0) * columns));
      if (c < 0 || c >= columns) continue;
      Column& col = out[static_cast<std::size_t>(c)];
      col.min = col.any ? std::min(col.min, xy.y) : xy.y;
      col.max = col.any ? std::max(col.max, xy.y) : xy.y;
      col.any = true;
    }
  }
  return out;
}

TEST(ChartReduce, EachColumnKeepsItsExtremesAndFewPoints) {
  // A month every 10 s of a noisy, drifting chip, with failed readings now and then.
  qx517chart::Line line;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (int i = 0; i < 260000; ++i) {
    line.points.push_back(
        i % 997 == 0 ? Failed(kT0 + i * 10000LL)
                     : Good(kT0 + i * 10000LL, 20 + 3 * std::sin(i / 5e3) + noise(random)));
  }
  const int64_t breakMs = 30000;
  struct View {
    int64_t t0, t1;
    int columns;
  } views[] = {
      {kT0, kT0 + 259999 * 10000LL, 800},           // all
      {kT0 + 86400000, kT0 + 2 * 86400000, 1000},   // a day inside
      {kT0 + 3600000 + 5000, kT0 + 7200000, 777},   // an hour, not on a reading
      {kT0 + 3600000, kT0 + 3600000 + 60000, 800},  // fewer readings than columns
  };
  for (const View& v : views) {
    const qx517chart::Reduced r = Reduce(line, v.t0, v.t1, v.columns, breakMs);
    // Four a column at most, and four more where a gap splits one.
    EXPECT_LE(r.pointsOut, 4u * (v.columns + 2 + r.segments.size())) << v.columns;
    // The extremes of each column, as drawing every point would give them.
    std::vector<std::vector<qx517chart::XY>> every(1);
    for (const Point& p : line.points) {
      if (p.ok()) every[0].push_back({double(p.timeMs), p.celsius});
    }
    const std::vector<Column> want = Columns(every, v.t0, v.t1, v.columns);
    const std::vector<Column> got = Columns(r.segments, v.t0, v.t1, v.columns);
    for (int c = 0; c < v.columns; ++c) {
      ASSERT_EQ(got[c].any, want[c].any) << c;
      ASSERT_EQ(got[c].min, want[c].min) << c;
      ASSERT_EQ(got[c].max, want[c].max) << c;
    }
    // In time order, and a point each side of the range so the line reaches both edges.
    ASSERT_FALSE(r.segments.empty());
    for (const auto& s : r.segments) {
      for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LE(s[i - 1].x, s[i].x);
    }
    if (v.t0 > line.points.front().timeMs) {
      EXPECT_LT(r.segments.front().front().x, v.t0);
    }
    if (v.t1 < line.points.back().timeMs) {
      EXPECT_GT(r.segments.back().back().x, v.t1);
    }
  }
  // Fewer readings than columns: every one of them is drawn.
  const qx517chart::Reduced few = Reduce(line, kT0 + 3600000, kT0 + 3660000, 800, breakMs);
  EXPECT_EQ(few.pointsOut, 9u);  // seven inside, one each side
}

TEST(ChartReduce, FailedReadingsAndStopsAreGaps) {
  qx517chart::Line line;
  for (int i = 0; i < 10; ++i) line.points.push_back(Good(kT0 + i * 10000, 20));
  line.points.push_back(Failed(kT0 + 100000));  // a failed reading
  for (int i = 11; i < 20; ++i) line.points.push_back(Good(kT0 + i * 10000, 21));
  for (int i = 40; i < 50; ++i) line.points.push_back(Good(kT0 + i * 10000, 22));  // after a stop
  const qx517chart::Reduced r = Reduce(line, kT0, kT0 + 490000, 400, 30000);
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[0].back().x, kT0 + 90000);  // ends before the failure
  EXPECT_EQ(r.segments[1].front().x, kT0 + 110000);
  EXPECT_EQ(r.segments[1].back().x, kT0 + 190000);
  EXPECT_EQ(r.segments[2].front().x, kT0 + 400000);
  for (const auto& s : r.segments) {
    for (const qx517chart::XY& xy : s) EXPECT_FALSE(std::isnan(xy.y));
  }
  EXPECT_EQ(r.min, 20);
  EXPECT_EQ(r.max, 22);
  // The same gaps when many readings share a column.
  EXPECT_EQ(Reduce(line, kT0, kT0 + 490000, 3, 30000).segments.size(), 3u);
  // Nothing to draw.
  EXPECT_TRUE(Reduce(qx517chart::Line{}, kT0, kT0 + 1000, 100, 30000).segments.empty());
  EXPECT_TRUE(Reduce(line, kT0 + 1000000, kT0 + 2000000, 100, 30000).segments.size() <= 1);
}

// ---- The command line -----------------------------------------------------------------------

TEST(ChartArguments, AcceptedAndRefused) {
  struct Row {
    std::vector<std::string> args;
    std::string error;  // a part of it; empty: accepted
    std::string log;
    int64_t everyMs;
  } rows[] = {
      {{}, "", "", 10000},
      {{"--every", "2"}, "", "", 2000},
      {{"--every=2.5", "--settings", "s.ini"}, "", "", 2500},
      {{"--every", "86400"}, "", "", 86400000},
      {{"--log", "a.csv", "--fahrenheit"}, "", "a.csv", 10000},
      {{"a.csv"}, "", "a.csv", 10000},
      {{"--", "--every"}, "", "--every", 10000},
      {{"--", "-"}, "", "-", 10000},
      {{"--every", "1"}, "", "", 1000},  // the same limits as qx517-log's
      {{"--every", "0.9"}, "from 1 to 86400", "", 0},
      {{"--every", "86401"}, "to 86400", "", 0},
      {{"--every", "ten"}, "not 'ten'", "", 0},
      {{"--every"}, "--every needs a value", "", 0},
      {{"--log", "a.csv", "--every", "5"}, "a log is shown alone", "", 0},
      {{"a.csv", "b.csv"}, "one log file only", "", 0},
      {{"-x"}, "unknown option '-x'", "", 0},
      {{"--count", "3"}, "unknown option '--count'", "", 0},
      {{"--fahrenheit=1"}, "takes no value", "", 0},
  };
  for (const Row& r : rows) {
    qx517chart::Options o;
    const std::string error = qx517chart::ParseArguments(r.args, o);
    std::string joined;
    for (const std::string& a : r.args) joined += a + " ";
    if (r.error.empty()) {
      EXPECT_EQ(error, "") << joined;
      EXPECT_EQ(o.logFile, r.log) << joined;
      EXPECT_EQ(o.everyMs, r.everyMs) << joined;
    } else {
      EXPECT_NE(error.find(r.error), std::string::npos) << joined << ": " << error;
    }
  }
  qx517chart::Options o;
  EXPECT_EQ(qx517chart::ParseArguments({"--every", "x", "--version"}, o), "");
  EXPECT_TRUE(o.version);
}

}  // namespace
