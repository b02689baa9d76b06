// qx517-chart's data: the series model, qx517-log's CSV read back (gaps, failed readings, a
// header again mid-file, with or without names, lines that are not rows or that no chip could
// have logged, a growing file's torn last line, a line without end), a log followed by its name
// (missing, replaced, cut shorter, not a file), the reduction a chart draws checked against every
// point, the failure marks, the reading under the pointer, and the axes' round ticks.
#include "tools/chart/series/series.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/chart/live/live.h"

namespace {

using qx517chart::CsvLogReader;
using qx517chart::LogFollower;
using qx517chart::Point;
using qx517chart::Reduce;
using qx517chart::SeriesModel;

constexpr int64_t kT0 = 1798103702000;   // 2026-12-24T09:15:02Z
constexpr int64_t kNow = kT0 + 3600000;  // the clock rows are checked against

Point Good(int64_t t, double c) {
  Point p;
  p.timeMs = t;
  p.celsius = static_cast<float>(c);
  return p;
}

// A line as the model builds it, a failure kept with what it reported.
void Push(qx517chart::Line& line, int64_t t, double c, int status = 0) {
  Point p = Good(t, c);
  if (status != 0) {
    p.celsius = NAN;
    p.failure = static_cast<int32_t>(line.failures.size());
    line.failures.push_back({status, 0});
    line.failedAt.emplace_back(t, p.failure);
  }
  line.points.push_back(p);
}

CsvLogReader Reader() {
  CsvLogReader r;
  r.SetClock([] { return kNow; });
  return r;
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
      // Seconds whose milliseconds do not fit: refused, not wrapped.
      {"9223372036854775807", false, 0},
      {"-9223372036854775808", false, 0},
      {"9223372036854776", false, 0},
      {"99999999999999999999", false, 0},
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
  const std::string id0 = ",0,8F0008019D4A2110,DS1820,";
  struct Row {
    std::string line;
    bool ok;
    double celsius;  // NaN: a failed reading
    const char* name;
  } rows[] = {
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0", true, 21.5, ""},
      {"2026-12-24T10:15:02+01:00,1,6D00000B7C33E528,DS18B20,73.40,F,0,0", true, 23.0, ""},
      {"2026-12-24T10:15:02+01:00,1,6D00000B7C33E528,DS18B20,,C,4,0", true, NAN, ""},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"DS1820\",-0.50,C,0,0", true, -0.5, ""},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"unknown, family\",,C,0,0", true, NAN, ""},
      {"2026-12-24T10:15:02+01:00,7,8F0008019D4A2110,DS1820,21.5,C,0,0", true, 21.5, ""},
      // The name column, last, its quotes doubled.
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0,Cellar", true, 21.5, "Cellar"},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0,\"Shed \"\"B\"\", north\"", true, 21.5,
       "Shed \"B\", north"},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0,", true, 21.5, ""},
      // The chips' range in both units, the ends included.
      {"2026-12-24T10:15:02+01:00" + id0 + "125.00,C,0,0", true, 125.0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "-55.00,C,0,0", true, -55.0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "257.00,F,0,0", true, 125.0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "-67.00,F,0,0", true, -55.0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "125.01,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "-55.10,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "257.10,F,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "1e308,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "-1E308,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "1e999,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "2.15e1,C,0,0", true, 21.5, ""},
      // Times no chip logged: before 2000, over a day ahead of the clock, none at all.
      {"1999-12-31T23:59:59Z" + id0 + "21.50,C,0,0", false, 0, ""},
      {"0000-01-01T00:00:00Z" + id0 + "21.50,C,0,0", false, 0, ""},
      {"9999-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0", false, 0, ""},
      {"2026-12-25T10:15:03+00:00" + id0 + "21.50,C,0,0", false, 0, ""},
      {"2026-12-25T10:15:01+00:00" + id0 + "21.50,C,0,0", true, 21.5, ""},
      {"0" + id0 + "21.50,C,0,0", false, 0, ""},
      {"9223372036854775807" + id0 + "21.50,C,0,0", false, 0, ""},
      {"time,chip,id,family,value,unit,status,driver_result", false, 0, ""},
      {"time,chip,id,family,value,unit,status,driver_result,name", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,64,8F0008019D4A2110,DS1820,21.50,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,-1,8F0008019D4A2110,DS1820,21.50,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,99999999999,8F0008019D4A2110,DS1820,21.50,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A21,DS1820,21.50,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,K,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "-999.00,C,9,-17", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + ",C,256,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + ",C,4,99999999999", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.5x,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "nan,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00" + id0 + "21.50,C,0,0,a,b", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,\"DS1820,21.50,C,0,0", false, 0, ""},
      {"2026-12-24T10:15:02+01:00,0,8F0008019D4A2110,DS\"1820,21.50,C,0,0", false, 0, ""},
  };
  std::string scratch;
  for (const Row& r : rows) {
    qx517chart::CsvRow row;
    ASSERT_EQ(qx517chart::ParseCsvRow(r.line, kNow, row, scratch), r.ok) << r.line;
    if (!r.ok) continue;
    EXPECT_EQ(row.point.timeMs % 1000, 0) << r.line;
    if (std::isnan(r.celsius)) {
      EXPECT_FALSE(row.point.ok()) << r.line;
    } else {
      EXPECT_TRUE(row.point.ok()) << r.line;
      EXPECT_NEAR(row.point.celsius, r.celsius, 1e-5) << r.line;
    }
    EXPECT_EQ(row.name, r.name) << r.line;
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
  CsvLogReader reader = Reader();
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
  const qx517chart::Line& one = whole.line(1);
  ASSERT_FALSE(one.points[1].ok());
  EXPECT_EQ(one.FailureOf(one.points[1].failure).status, 9);
  EXPECT_EQ(one.FailureOf(one.points[1].failure).driverResult, -17);
  EXPECT_DOUBLE_EQ(whole.line(0).points[2].celsius, 21.0);  // the CRLF line

  // Any cut gives the same readings: a torn line is taken once it is whole.
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    SeriesModel pieces;
    CsvLogReader r = Reader();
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

TEST(ChartCsv, NamesByteOrderMarkImpossibleRowsAndLinesWithoutEnd) {
  // Saved by an editor with a byte order mark; a later run of qx517-log with the name column
  // and a third chip; rows no chip could have logged among them; a line of 50 000 bytes.
  const std::string row = ",0,8F0008019D4A2110,DS1820,";
  const std::string log =
      "\xEF\xBB\xBFtime,chip,id,family,value,unit,status,driver_result\n"
      "2026-12-24T10:15:02+01:00" +
      row +
      "21.50,C,0,0\n"
      "\xEF\xBB\xBFtime,chip,id,family,value,unit,status,driver_result,name\n"
      "2026-12-24T10:15:12+01:00" +
      row +
      "21.00,C,0,0,Cellar\n"
      "2026-12-24T10:15:14+01:00,2,A10000001234AB28,DS18B20,19.00,C,0,0,Garden\n"
      "9999-12-24T10:15:22+01:00" +
      row +
      "21.50,C,0,0,Cellar\n"
      "0000-01-01T00:00:00+00:00" +
      row +
      "21.50,C,0,0,Cellar\n"
      "9223372036854775807" +
      row +
      "21.50,C,0,0,Cellar\n"
      "2026-12-24T10:15:22+01:00" +
      row + "1e308,C,0,0,Cellar\n" + std::string(50000, 'x') +
      "\n"
      "2026-12-24T10:15:32+01:00" +
      row +
      "20.50,C,0,0\n"  // a row of an older run: no name
      "2026-12-24T10:15:42+01:00" +
      row + std::string(5000, '9') + "\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, log.size()}) {
    SeriesModel m;
    CsvLogReader r = Reader();
    for (std::size_t at = 0; at < log.size(); at += piece) {
      r.Feed(std::string_view(log).substr(at, piece), m);
      ASSERT_LE(r.pending(), qx517chart::kMaxLineBytes);
    }
    EXPECT_EQ(r.rows(), 4u) << piece;
    EXPECT_EQ(r.badLines(), 6u) << piece;
    EXPECT_EQ(r.lastBadLine(), "line 12: longer than 4096 bytes") << piece;
    ASSERT_EQ(m.lines().size(), 2u);
    EXPECT_EQ(m.line(0).points.size(), 3u);
    EXPECT_EQ(m.line(0).name, "Cellar");  // kept by a row without the column
    EXPECT_EQ(qx517chart::LineName(m.line(2)), "Garden");
    EXPECT_EQ(qx517chart::LineName(m.line(0)), "Cellar");
    // The last reading in time is the current one: no row from the future.
    EXPECT_EQ(m.line(0).points.back().timeMs, kT0 + 30000);
  }
  qx517chart::Line unnamed;
  unnamed.chip = 5;
  EXPECT_EQ(qx517chart::LineName(unnamed), "chip 5");
}

TEST(ChartCsv, WrittenAsQx517LogWritesAndReadBack) {
  SeriesModel m;
  CsvLogReader reader = Reader();
  reader.Feed(std::string(kLog) + "20,20.00,C,0,0\n" +
                  "2026-12-24T10:55:14+01:00,3,A10000001234AB28,DS18B20,19.00,C,0,0,Cellar\n",
              m);
  ASSERT_EQ(m.line(3).name, "Cellar");
  for (const bool fahrenheit : {false, true}) {
    const std::string csv = qx517chart::ToCsv(m, fahrenheit);
    ASSERT_EQ(csv.rfind(qx517reading::CsvHeader(), 0), 0u);
    SeriesModel back;
    CsvLogReader again = Reader();
    again.Feed(csv, back);
    EXPECT_EQ(again.rows(), 10u);
    EXPECT_EQ(again.badLines(), 0u);
    for (const int chip : {0, 1, 3}) {
      const qx517chart::Line& a = back.line(chip);
      const qx517chart::Line& b = m.line(chip);
      EXPECT_EQ(a.id, b.id);
      EXPECT_EQ(a.family, b.family);
      EXPECT_EQ(a.name, b.name);  // a named chip keeps its name in the saved copy
      ASSERT_EQ(a.points.size(), b.points.size());
      for (std::size_t i = 0; i < b.points.size(); ++i) {
        EXPECT_EQ(a.points[i].timeMs, b.points[i].timeMs);
        ASSERT_EQ(a.points[i].ok(), b.points[i].ok());
        // Two decimals of Fahrenheit are finer than two of Celsius.
        if (a.points[i].ok()) {
          EXPECT_NEAR(a.points[i].celsius, b.points[i].celsius, fahrenheit ? 0.003 : 1e-5);
        } else {
          EXPECT_EQ(a.FailureOf(a.points[i].failure).status,
                    b.FailureOf(b.points[i].failure).status);
          EXPECT_EQ(a.FailureOf(a.points[i].failure).driverResult,
                    b.FailureOf(b.points[i].failure).driverResult);
        }
      }
    }
    // In time order, chip 0 first at one time, each row in the unit asked for.
    if (fahrenheit) {
      EXPECT_NE(csv.find(",0,8F0008019D4A2110,DS1820,70.70,F,0,0,\n"), std::string::npos);
    }
  }
  const std::string csv = qx517chart::ToCsv(m, false);
  EXPECT_NE(csv.find(",1,6D00000B7C33E528,DS18B20,,C,9,-17,\n"), std::string::npos);
  const std::size_t zero = csv.find(qx517reading::Stamp(kT0 / 1000 + 10) + ",0,");
  const std::size_t one = csv.find(qx517reading::Stamp(kT0 / 1000 + 12) + ",1,");
  ASSERT_NE(one, std::string::npos);
  EXPECT_LT(zero, one);
}

// ---- A log followed by its name ---------------------------------------------------------------

class ChartFollow : public ::testing::Test {
 protected:
  ChartFollow() {
    char tmpl[] = "/tmp/qx517-chart-follow.XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/tture.csv";
  }
  ~ChartFollow() override { std::filesystem::remove_all(dir); }

  static std::string Rows(int from, int to, const char* value) {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += qx517reading::Stamp(kT0 / 1000 + i * 10) + ",0,8F0008019D4A2110,DS1820," + value +
             ",C,0,0\n";
    }
    return out;
  }
  void Write(const std::string& file, const std::string& text, bool append = false) {
    std::ofstream(file, append ? std::ios::app : std::ios::trunc) << text;
  }

  std::string dir;
  std::string path;
  SeriesModel model;
  CsvLogReader reader = Reader();
};

TEST_F(ChartFollow, WaitedForFollowedReplacedAndCutShorter) {
  LogFollower f(path);
  EXPECT_FALSE(f.Poll(reader, model).grew);
  EXPECT_EQ(f.state(), LogFollower::State::kWaiting);

  Write(path, "time,chip,id,family,value,unit,status,driver_result\n" + Rows(0, 30, "20.00"));
  LogFollower::Result r = f.Poll(reader, model);
  EXPECT_TRUE(r.restarted && r.grew);
  EXPECT_EQ(f.state(), LogFollower::State::kReading);
  EXPECT_EQ(model.line(0).points.size(), 30u);
  Write(path, Rows(30, 40, "20.00"), true);
  r = f.Poll(reader, model);
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(model.line(0).points.size(), 40u);

  // Replaced by another file, longer than the first: read from its start, not from the old
  // offset.
  Write(dir + "/new.csv", Rows(100, 200, "22.00"));
  ASSERT_EQ(std::rename((dir + "/new.csv").c_str(), path.c_str()), 0);
  r = f.Poll(reader, model);
  EXPECT_TRUE(r.restarted);
  ASSERT_EQ(model.line(0).points.size(), 100u);
  EXPECT_EQ(model.line(0).points.front().timeMs, kT0 + 1000000);

  // Gone while being replaced: what was read stays; back again: read anew.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  f.Poll(reader, model);
  EXPECT_EQ(f.state(), LogFollower::State::kWaiting);
  EXPECT_EQ(model.line(0).points.size(), 100u);
  Write(path, Rows(0, 5, "19.00"));
  EXPECT_TRUE(f.Poll(reader, model).restarted);
  EXPECT_EQ(model.line(0).points.size(), 5u);

  // Written again in place, shorter.
  Write(path, Rows(0, 2, "18.00"));
  EXPECT_TRUE(f.Poll(reader, model).restarted);
  EXPECT_EQ(model.line(0).points.size(), 2u);

  // Unreadable (not for root, who reads anything): said, and tried again.
  if (geteuid() != 0) {
    chmod(path.c_str(), 0);
    Write(dir + "/other.csv", Rows(0, 1, "18.00"));
    std::rename((dir + "/other.csv").c_str(), path.c_str());
    chmod(path.c_str(), 0);
    f.Poll(reader, model);
    EXPECT_EQ(f.state(), LogFollower::State::kUnreadable);
    EXPECT_FALSE(f.problem().empty());
  }
}

TEST_F(ChartFollow, AFifoADeviceAndADirectoryRefusedAtOnce) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* words;
  } cases[] = {{fifo, "a FIFO"}, {"/dev/null", "a device"}, {dir, "a directory"}};
  for (const Case& c : cases) {
    LogFollower f(c.path);
    const auto before = std::chrono::steady_clock::now();
    f.Poll(reader, model);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << c.path;
    EXPECT_EQ(f.state(), LogFollower::State::kRefused) << c.path;
    EXPECT_EQ(f.problem().rfind(c.words, 0), 0u) << c.path << ": " << f.problem();
    f.Poll(reader, model);
    EXPECT_EQ(f.state(), LogFollower::State::kRefused);
  }
}

// ---- The model ------------------------------------------------------------------------------

TEST(ChartModel, OrderSpanStatsAndBreaks) {
  SeriesModel m;
  EXPECT_TRUE(m.empty());
  const qx517chart::Failure failure{4, 0};
  m.SetChip(0, "8F0008019D4A2110", "DS1820");
  m.Add(0, Good(kT0 + 20000, 21.0));
  m.Add(0, Good(kT0, 22.0));  // older: put in its place
  m.Add(0, Good(kT0 + 10000, 0), &failure);
  m.Add(3, Good(kT0 + 5000, 19.0));
  const auto& pts = m.line(0).points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].timeMs, kT0);
  EXPECT_FALSE(pts[1].ok());
  EXPECT_EQ(m.line(0).id, "8F0008019D4A2110");
  EXPECT_EQ(m.failed(), 1u);
  ASSERT_EQ(m.lines().size(), 2u);
  EXPECT_EQ(m.lines()[1].chip, 3);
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
  for (int i = 0; i < 20; ++i) r.Add(0, Good(kT0 + i * 10000 + (i == 5 ? 15000 : 0), 1));
  EXPECT_EQ(r.BreakMs(0), 30000);
  m.Clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.line(0).id, "8F0008019D4A2110");
  EXPECT_EQ(m.failed(), 0u);
  // Chips no chart could show are not kept.
  m.Add(qx517chart::kMaxChips, Good(kT0, 1));
  m.Add(-1, Good(kT0, 1));
  EXPECT_TRUE(m.empty());
}

TEST(ChartModel, LiveReadingsKeptInCelsius) {
  qx517reading::Reading r;
  r.time = kT0 / 1000;
  r.chip = 1;
  r.ok = true;
  r.value = 73.4;
  Point p;
  ASSERT_TRUE(qx517chart::FromReading(r, true, p));
  EXPECT_NEAR(p.celsius, 23.0, 1e-5);
  EXPECT_EQ(p.timeMs, kT0);
  r.ok = false;
  r.status = 4;
  ASSERT_TRUE(qx517chart::FromReading(r, false, p));
  EXPECT_TRUE(std::isnan(p.celsius));  // a gap, never -999
  r.chip = qx517chart::kMaxChips;
  EXPECT_FALSE(qx517chart::FromReading(r, false, p));
  r.chip = 0;
  r.time = std::numeric_limits<std::time_t>::max();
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
    Push(line, kT0 + i * 10000LL, 20 + 3 * std::sin(i / 5e3) + noise(random), i % 997 == 0 ? 4 : 0);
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
  Push(line, kT0 + 100000, 0, 4);  // a failed reading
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
  // Many readings to a column: a gap narrower than a column would not show, and is not made
  // (the failure of 20 s in columns of 163 s); the stop of 210 s is.
  EXPECT_EQ(Reduce(line, kT0, kT0 + 490000, 3, 30000).segments.size(), 2u);
  // Nothing to draw.
  EXPECT_TRUE(Reduce(qx517chart::Line{}, kT0, kT0 + 1000, 100, 30000).segments.empty());
  EXPECT_TRUE(Reduce(line, kT0 + 1000000, kT0 + 2000000, 100, 30000).segments.size() <= 1);
}

TEST(ChartMarks, FailuresMarkedOncePerColumnAndTheReadingUnderThePointer) {
  SeriesModel m;
  const qx517chart::Failure failure{9, -17};
  for (int i = 0; i < 100; ++i) {
    m.Add(0, Good(kT0 + i * 10000, 20.0));
    m.Add(1, Good(kT0 + i * 10000 + 2000, 25.0 + (i == 50 ? 1 : 0)));
  }
  // Three failures in one column (0 to 100 s of 1000 s in ten columns), one in another.
  for (const int64_t t : {kT0 + 1000, kT0 + 15000, kT0 + 99000, kT0 + 500000}) {
    m.Add(0, Good(t, 0), &failure);
  }
  const auto marks = qx517chart::FailureMarks(m.line(0), kT0, kT0 + 1000000, 10);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].timeMs, kT0 + 1000);
  EXPECT_EQ(marks[0].count, 3u);
  EXPECT_EQ(marks[1].timeMs, kT0 + 500000);
  EXPECT_EQ(m.line(0).FailureOf(marks[1].failure).driverResult, -17);
  EXPECT_TRUE(qx517chart::FailureMarks(m.line(0), kT0 + 2000, kT0 + 14000, 10).empty());
  EXPECT_TRUE(qx517chart::FailureMarks(m.line(1), kT0, kT0 + 1000000, 10).empty());

  // A pixel is a second wide and a tenth of a degree high.
  struct Pointer {
    int64_t t;
    double celsius;
    int chip;  // -1: nothing within reach
    int64_t at;
  } pointers[] = {
      {kT0 + 500000, 20.2, 0, kT0 + 500000},
      {kT0 + 502500, 25.9, 1, kT0 + 502000},  // chip 1's peak
      {kT0 + 501000, 25.4, 1, kT0 + 502000},
      {kT0 + 499000, 22.4, 0, kT0 + 500000},  // nearer chip 0 than chip 1, in pixels
      {kT0 - 100000, 20.0, -1, 0},            // before all readings, out of reach
  };
  for (const Pointer& p : pointers) {
    const auto hit = qx517chart::Nearest(m, p.t, p.celsius, 1000.0, 0.1, 24);
    ASSERT_EQ(hit.has_value(), p.chip >= 0) << p.t - kT0;
    if (!hit) continue;
    EXPECT_EQ(hit->chip, p.chip) << p.t - kT0;
    EXPECT_EQ(m.line(hit->chip).points[hit->point].timeMs, p.at) << p.t - kT0;
  }
}

// ---- The axes' ticks ------------------------------------------------------------------------

TEST(ChartTicks, RoundValues) {
  struct Row {
    double lo, hi;
    int maxTicks;
    double first, last, step;
    int decimals;
  } rows[] = {
      {21.0, 23.9, 6, 21.0, 24.0, 1.0, 0},  // the 21.0 / 21.7 / 22.4 … of before
      {21.0, 23.9, 12, 21.0, 24.0, 0.5, 1},
      {20.3, 20.4, 6, 20.3, 20.4, 0.02, 2},
      {-12.0, 37.0, 6, -20.0, 40.0, 20.0, 0},
      {-12.0, 37.0, 11, -20.0, 40.0, 10.0, 0},
      {-12.0, 37.0, 12, -15.0, 40.0, 5.0, 0},
      {22.0, 22.0, 5, 21.5, 22.5, 0.5, 1},  // one value: a degree around it
      {-67.0, 257.0, 8, -100.0, 300.0, 100.0, 0},
      {0.0, 0.001, 3, 0.0, 0.001, 0.0005, 4},
      {NAN, 30.0, 5, 0.0, 30.0, 10.0, 0},
  };
  for (const Row& r : rows) {
    const qx517chart::ValueTicks t = qx517chart::RoundValueTicks(r.lo, r.hi, r.maxTicks);
    const std::string what = std::to_string(r.lo) + ".." + std::to_string(r.hi);
    EXPECT_NEAR(t.step, r.step, 1e-12) << what;
    EXPECT_NEAR(t.first, r.first, 1e-9) << what;
    EXPECT_NEAR(t.last, r.last, 1e-9) << what;
    EXPECT_EQ(t.decimals, r.decimals) << what;
    EXPECT_LE((t.last - t.first) / t.step + 1, r.maxTicks + 1e-6) << what;
    EXPECT_LE(t.first, std::isnan(r.lo) ? 0.0 : r.lo) << what;
    EXPECT_GE(t.last, r.hi) << what;
  }
}

TEST(ChartTicks, RoundTimesWithTheDateAcrossMidnightAndTheYearAcrossAYear) {
  const qx517chart::UtcOffset utc = [](int64_t) { return int64_t{0}; };
  const qx517chart::UtcOffset plusOne = [](int64_t) { return int64_t{3600000}; };
  const int64_t christmas = 1798156800000;  // 2026-12-25T00:00:00Z
  constexpr int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
  struct Row {
    int64_t t0, t1;
    int maxTicks;
    bool plusOneHour;
    const char* labels;  // joined by "|"
    int64_t first;       // the first tick's time
  } rows[] = {
      // Seconds, not crossing midnight: no date.
      {christmas + 10 * h + 7 * s + 300, christmas + 10 * h + 40 * s, 5, false,
       "10:00:10|10:00:20|10:00:30|10:00:40", christmas + 10 * h + 10 * s},
      // Minutes across midnight: the date on the first tick and the new day's.
      {christmas - 23 * m, christmas + 17 * m, 5, false, "24 Dec 23:40|23:50|25 Dec 00:00|00:10",
       christmas - 20 * m},
      // Hours in local time an hour east of UTC, crossing its midnight.
      {christmas - 8 * h, christmas + 8 * h, 7, true,
       "24 Dec 18:00|21:00|25 Dec 00:00|03:00|06:00|09:00", christmas - 7 * h},
      // Days; weeks from Mondays (28 Dec 2026 is one), across the year.
      {christmas, christmas + 5 * d, 6, false, "25 Dec|26 Dec|27 Dec|28 Dec|29 Dec|30 Dec",
       christmas},
      {christmas, christmas + 40 * d, 8, false, "28 Dec 2026|4 Jan 2027|11 Jan|18 Jan|25 Jan|1 Feb",
       christmas + 3 * d},
      // Months and years.
      {christmas, christmas + 200 * d, 8, false, "Jan 2027|Feb|Mar|Apr|May|Jun|Jul",
       christmas + 7 * d},
      {christmas - 400 * d, christmas + 400 * d, 4, false, "2026|2027|2028", 1767225600000},
      {christmas - 4000 * d, christmas + 4000 * d, 6, false, "2020|2025|2030|2035", 1577836800000},
  };
  for (const Row& r : rows) {
    const auto ticks =
        qx517chart::RoundTimeTicks(r.t0, r.t1, r.maxTicks, r.plusOneHour ? plusOne : utc);
    std::string labels;
    for (const auto& t : ticks) labels += (labels.empty() ? "" : "|") + t.label;
    EXPECT_EQ(labels, r.labels);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.front().timeMs, r.first) << r.labels;
    EXPECT_LE(static_cast<int>(ticks.size()), r.maxTicks);
    for (const auto& t : ticks) {
      EXPECT_GE(t.timeMs, r.t0);
      EXPECT_LE(t.timeMs, r.t1);
    }
  }
  // Stable while data arrive: the ticks of a longer span are the ones it shared.
  const auto before = qx517chart::RoundTimeTicks(christmas + 5 * s, christmas + 40 * m, 6, utc);
  const auto after = qx517chart::RoundTimeTicks(christmas + 5 * s, christmas + 41 * m, 6, utc);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].timeMs, after[i].timeMs);
  EXPECT_TRUE(qx517chart::RoundTimeTicks(christmas, christmas, 5, utc).empty());
  EXPECT_EQ(qx517chart::FormatTime(christmas + 10 * h + 15 * m + 2 * s, plusOne),
            "25 Dec 2026 11:15:02");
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
