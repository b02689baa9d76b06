// qx517-chart on a month of readings every 10 s (about 260 000 a chip): parsing the CSV, reducing
// the lines for the time shown, and the window opening the file and scrolling through it, on
// Qt's offscreen platform unless another is set.
// Usage: bench_chart [DAYS]            (default 30)
//        bench_chart --write DAYS FILE  the log alone, for the next form
//        bench_chart --open FILE        the window opening FILE and drawing it, alone in its
//                                       process (for /usr/bin/time -v's peak memory)
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/chart/series/series.h"
#include "tools/chart/window/window.h"
#include "tools/reading/reading.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What qx517-log writes in that time: both chips every 10 s, drifting, one reading in 5000
// failed.
std::string MonthLog(int days) {
  const RomId roms[2] = {{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F},
                         {0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D}};
  std::string out = qx517reading::CsvHeader();
  // Ending before now: rows ahead of the clock are not believed.
  const std::time_t t0 = std::time(nullptr) / 86400 * 86400 - days * 86400L;
  const long rounds = days * 8640L;
  out.reserve(static_cast<std::size_t>(rounds) * 2 * 64);
  for (long i = 0; i < rounds; ++i) {
    for (int chip = 0; chip < 2; ++chip) {
      qx517reading::Reading r;
      r.time = t0 + i * 10 + chip * 2;
      r.chip = chip;
      r.rom = roms[chip];
      r.ok = (i * 2 + chip) % 5000 != 4999;
      r.value = std::round((21.5 + chip + 3 * std::sin(i / 3000.0 + chip)) * 16) / 16;
      r.status = r.ok ? 0 : 9;
      r.driverResult = r.ok ? 0 : -17;
      out += qx517reading::CsvRow(r, false);
    }
  }
  return out;
}

// The whole file read and its first frame drawn.
int Open(int argc, char** argv, const QString& path) {
  QApplication app(argc, argv);
  const auto start = Clock::now();
  qx517chart::ChartWindow window;
  QString why;
  if (!window.OpenLog(path, why)) {
    std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(why));
    return 1;
  }
  window.show();
  QApplication::processEvents();
  const QPixmap frame = window.grab();
  std::size_t rows = 0;
  for (const qx517chart::Line& l : window.model().lines()) rows += l.points.size();
  std::printf("window: %zu readings of %s read whole and the first frame drawn in %.0f ms\n", rows,
              qPrintable(QFileInfo(path).fileName()), Ms(start));
  return frame.isNull() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc == 3 && std::string(argv[1]) == "--open") return Open(argc, argv, argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--write") {
    const std::string log = MonthLog(std::atoi(argv[2]));
    QFile f(argv[3]);
    return f.open(QIODevice::WriteOnly) && f.write(log.data(), static_cast<qint64>(log.size())) ==
                                               static_cast<qint64>(log.size())
               ? 0
               : 1;
  }
  const int days = argc > 1 ? std::atoi(argv[1]) : 30;
  if (days < 1 || days > 400) {
    std::fprintf(stderr, "usage: %s [DAYS]   (1 to 400, default 30)\n", argv[0]);
    return 2;
  }
  const std::string log = MonthLog(days);
  std::printf("log: %d days, every 10 s, two chips: %.1f MB\n", days, log.size() / 1e6);

  std::vector<double> parse;
  qx517chart::SeriesModel model;
  for (int run = 0; run < 3; ++run) {
    model = qx517chart::SeriesModel();
    qx517chart::CsvLogReader reader;
    const auto start = Clock::now();
    reader.Feed(log, model);
    parse.push_back(Ms(start));
    if (run == 0) {
      std::printf("rows: %zu (chip 0 %zu, chip 1 %zu), not understood: %zu\n", reader.rows(),
                  model.line(0).points.size(), model.line(1).points.size(), reader.badLines());
    }
  }
  std::printf("parse: %.1f ms (median of 3)\n", Median(parse));

  int64_t first = 0;
  int64_t last = 0;
  model.Span(first, last);
  struct View {
    const char* name;
    int64_t t0;
  } views[] = {{"all", first}, {"last day", last - 86400000}, {"last hour", last - 3600000}};
  const int columns = 1000;
  for (const View& v : views) {
    std::vector<double> times;
    qx517chart::Reduced r;
    for (int run = 0; run < 9; ++run) {
      const auto start = Clock::now();
      r = qx517chart::Reduce(model.line(0), v.t0, last, columns, model.BreakMs(0));
      times.push_back(Ms(start));
    }
    std::printf(
        "reduce %-9s to %d columns: %.2f ms (median of 9), %zu readings -> %zu points"
        " drawn in %zu pieces\n",
        v.name, columns, Median(times), r.pointsIn, r.pointsOut, r.segments.size());
  }

  QTemporaryDir dir;
  const QString path = QDir(dir.path()).filePath(QStringLiteral("month.csv"));
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(log.data(), static_cast<qint64>(log.size())) != static_cast<qint64>(log.size())) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  QApplication app(argc, argv);
  const auto start = Clock::now();
  qx517chart::ChartWindow window;
  QString why;
  if (!window.OpenLog(path, why)) {
    std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(why));
    return 1;
  }
  window.show();
  QApplication::processEvents();
  const QPixmap first_frame = window.grab();
  std::printf("window: the file opened and the first frame drawn in %.0f ms\n", Ms(start));

  // Scrolling a day through the month, a tenth of it a step, each step drawn.
  std::vector<double> steps;
  for (int i = 0; i < 50; ++i) {
    const int64_t t0 = first + i * 8640000LL;
    const auto s = Clock::now();
    window.ZoomTo(t0, t0 + 86400000);
    window.grab();
    steps.push_back(Ms(s));
  }
  std::size_t drawn = 0;
  for (int chip = 0; chip < 2; ++chip) {
    for (const auto& segment : window.Drawn(chip)) drawn += segment.size();
  }
  std::printf(
      "window: scrolling a day, a step reduced and drawn in %.1f ms (median of 50), "
      "slowest %.1f ms; %zu points drawn for both chips\n",
      Median(steps), *std::max_element(steps.begin(), steps.end()), drawn);
  return first_frame.isNull() ? 1 : 0;
}
