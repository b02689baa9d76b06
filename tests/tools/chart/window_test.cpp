// qx517-chart's window on Qt's offscreen platform: readings as lines with gaps and the driver's
// words in the status bar, the unit switch, a log followed as it grows, the time shown and the
// zoom, saving; and the reading thread on the real driver library's simulated net, stopped in
// the middle of a reading.
#include "tools/chart/window/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/chart/live/live.h"
#include "tools/reading/reading.h"

namespace {

using qx517chart::ChartWindow;

constexpr std::time_t kT0 = 1798103702;  // 2026-12-24T09:15:02Z
const RomId kDs1820 = {0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
const RomId kDs18b20 = {0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};

class ChartWindowTest : public ::testing::Test {
 protected:
  ChartWindowTest() {
    static int argc = 1;
    static char name[] = "chart_window_tests";
    static char* argv[] = {name, nullptr};
    // The recent files go to a settings file of the test's own.
    QStandardPaths::setTestModeEnabled(true);
    app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("qx517-tests"));
    QCoreApplication::setApplicationName(QStringLiteral("qx517-chart"));
    QSettings().clear();
    window = std::make_unique<ChartWindow>();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  ~ChartWindowTest() override {
    window.reset();
    app.reset();
  }

  qx517reading::Reading Reading(int chip, std::time_t t, double celsius, int status = 0) {
    qx517reading::Reading r;
    r.time = t;
    r.chip = chip;
    r.rom = chip == 0 ? kDs1820 : kDs18b20;
    r.ok = status == 0;
    r.value = celsius;
    r.status = status;
    r.error = status == 0 ? "" : qx517reading::ErrorWords(status, 0);
    return r;
  }

  QString Write(const QString& name, const QByteArray& bytes, bool append = false) {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(append ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
  }

  std::unique_ptr<QApplication> app;
  std::unique_ptr<ChartWindow> window;
  QTemporaryDir dir;
};

TEST_F(ChartWindowTest, ReadingsFailuresAndTheUnit) {
  window->SetChip(0, "8F0008019D4A2110", "DS1820");
  EXPECT_EQ(window->CurrentText(0), QStringLiteral("\u2013"));
  for (int i = 0; i < 6; ++i) {
    window->AddReading(Reading(0, kT0 + i * 10, 21.5 + i * 0.5, i == 3 ? 4 : 0));
    window->AddReading(Reading(1, kT0 + i * 10 + 2, 23.0));
  }
  // The failed reading is a gap in chip 0's line, its words in the status bar, and no point
  // anywhere near -999.
  const auto drawn = window->Drawn(0);
  ASSERT_EQ(drawn.size(), 2u);
  for (const auto& segment : drawn) {
    for (const QPointF& p : segment) EXPECT_GT(p.y(), 20.0);
  }
  EXPECT_EQ(drawn[0].back().x(), (kT0 + 20) * 1000.0);
  EXPECT_EQ(drawn[1].front().x(), (kT0 + 40) * 1000.0);
  EXPECT_EQ(window->Drawn(1).size(), 1u);
  EXPECT_TRUE(window->StatusText().contains(QRegularExpression(QStringLiteral(
      "^chip 0 \\(8F0008019D4A2110\\) at \\d\\d:\\d\\d:\\d\\d: RZN error 4, Dallas error 0: "
      "the chip did not answer: it is not on the net, or its id is wrong$"))))
      << window->StatusText().toStdString();
  EXPECT_EQ(window->CurrentText(0), QStringLiteral("24.00 \u00B0C"));
  EXPECT_EQ(window->MinText(0), QStringLiteral("21.50 \u00B0C"));
  EXPECT_EQ(window->MaxText(0), QStringLiteral("24.00 \u00B0C"));
  EXPECT_EQ(window->CurrentText(1), QStringLiteral("23.00 \u00B0C"));

  window->SetFahrenheit(true);
  EXPECT_EQ(window->CurrentText(0), QStringLiteral("75.20 \u00B0F"));
  EXPECT_EQ(window->MinText(0), QStringLiteral("70.70 \u00B0F"));
  EXPECT_NEAR(window->Drawn(1)[0][0].y(), 73.4, 1e-3);

  // The last reading failed: the current value says so.
  window->AddReading(Reading(1, kT0 + 70, 0, 9));
  EXPECT_EQ(window->CurrentText(1), QStringLiteral("failed"));
}

QByteArray Header() { return QByteArray(qx517reading::kCsvColumns) + "\n"; }

QByteArray Row(int chip, std::time_t t, const char* value, int status = 0) {
  qx517reading::Reading r;
  r.time = t;
  r.chip = chip;
  r.rom = chip == 0 ? kDs1820 : kDs18b20;
  r.ok = *value != '\0';
  r.value = r.ok ? std::atof(value) : 0;
  r.status = status;
  return QByteArray::fromStdString(qx517reading::CsvRow(r, false));
}

TEST_F(ChartWindowTest, ALogFollowedAsItGrows) {
  QByteArray log = Header();
  for (int i = 0; i < 5; ++i) log += Row(0, kT0 + i * 10, "20.00") + Row(1, kT0 + i * 10, "25.00");
  const QString path = Write("tture.csv", log);
  QString why;
  ASSERT_TRUE(window->OpenLog(path, why)) << why.toStdString();
  EXPECT_EQ(window->model().line(0).points.size(), 5u);
  EXPECT_EQ(window->model().line(1).id, "6D00000B7C33E528");
  EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("tture.csv")));

  // A row written in two pieces is taken when it is whole; a failed one is a gap.
  const QByteArray failed = Row(1, kT0 + 50, "", 4);
  Write("tture.csv", failed.left(20), true);
  window->PollLog();
  EXPECT_EQ(window->model().line(1).points.size(), 5u);
  Write("tture.csv", failed.mid(20) + Row(1, kT0 + 60, "25.50"), true);
  window->PollLog();
  ASSERT_EQ(window->model().line(1).points.size(), 7u);
  EXPECT_EQ(window->Drawn(1).size(), 2u);
  EXPECT_EQ(window->CurrentText(1), QStringLiteral("25.50 \u00B0C"));
  EXPECT_TRUE(window->StatusText().contains(QStringLiteral("the chip did not answer")))
      << window->StatusText().toStdString();

  // The timer does the same without being asked.
  Write("tture.csv", Row(0, kT0 + 60, "19.00"), true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->model().line(0).points.size() == 6u; }, 3000));

  // Rewritten shorter (a new log in its place): read again from the start.
  Write("tture.csv", Header() + Row(0, kT0, "18.00"));
  window->PollLog();
  EXPECT_EQ(window->model().line(0).points.size(), 1u);
  EXPECT_EQ(window->model().line(1).points.size(), 0u);
}

TEST_F(ChartWindowTest, AMissingFileWaitedForAReplacedOneReadAnewAFifoRefused) {
  // Started before the logger: the window waits, and says so.
  const QString path = dir.filePath("later.csv");
  QString why;
  ASSERT_TRUE(window->OpenLog(path, why));
  EXPECT_TRUE(window->StatusText().startsWith(QStringLiteral("Waiting for later.csv to appear")))
      << window->StatusText().toStdString();
  QByteArray log = Header();
  for (int i = 0; i < 30; ++i) log += Row(0, kT0 + i * 10, "20.00");
  Write("later.csv", log);
  window->PollLog();
  EXPECT_EQ(window->model().line(0).points.size(), 30u);
  EXPECT_TRUE(window->StatusText().startsWith(QStringLiteral("later.csv: 30 readings")));

  // Replaced by a longer file (another inode): its own rows from its start, not the old
  // offset's.
  QByteArray other = Header();
  for (int i = 0; i < 100; ++i) other += Row(1, kT0 + 1000 + i * 10, "22.00");
  Write("other.csv", other);
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QFile::rename(dir.filePath("other.csv"), path));
  window->PollLog();
  EXPECT_EQ(window->model().line(0).points.size(), 0u);
  ASSERT_EQ(window->model().line(1).points.size(), 100u);
  EXPECT_EQ(window->model().line(1).points.front().timeMs, (kT0 + 1000) * 1000LL);
  EXPECT_TRUE(window->Drawn(0).empty());
  EXPECT_EQ(window->CurrentText(1), QStringLiteral("22.00 \u00B0C"));

  // Not a file: refused at once, in the status line, no box to click away.
  const QString fifo = dir.filePath("fifo");
  ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  EXPECT_FALSE(window->OpenLog(fifo, why));
  EXPECT_EQ(why, QStringLiteral("a FIFO, not a file"));
  EXPECT_TRUE(window->StatusText().contains(QStringLiteral("Not showing fifo: it is a FIFO")))
      << window->StatusText().toStdString();
  EXPECT_TRUE(QApplication::topLevelWidgets().size() == 1 ||
              QApplication::activeModalWidget() == nullptr);
}

TEST_F(ChartWindowTest, TimeShownZoomAndSaving) {
  QByteArray log = Header();
  // Two days, a reading of each chip every ten minutes.
  for (int i = 0; i < 288; ++i) {
    log += Row(0, kT0 + i * 600, i % 2 ? "20.00" : "21.00") + Row(1, kT0 + i * 600 + 2, "24.00");
  }
  const QString path = Write("days.csv", log);
  QString why;
  ASSERT_TRUE(window->OpenLog(path, why));
  const int64_t last = (kT0 + 287 * 600 + 2) * 1000LL;
  int64_t t0 = 0, t1 = 0;
  window->ShownRange(t0, t1);
  EXPECT_EQ(t0, kT0 * 1000LL);
  EXPECT_EQ(t1, last);
  window->SetSpan(ChartWindow::Span::kHour);
  window->ShownRange(t0, t1);
  EXPECT_EQ(t1 - t0, 3600000);
  EXPECT_EQ(t1, last);
  // Chip 0's six readings of the hour and the one before it, so the line reaches the edge.
  EXPECT_EQ(window->Drawn(0)[0].size(), 7u);

  // Dragging across the chart zooms into the part dragged over.
  window->SetSpan(ChartWindow::Span::kAll);
  auto* view = window->findChild<QChartView*>();
  ASSERT_NE(view, nullptr);
  const QRectF plot = view->chart()->plotArea();
  const QPoint from =
      view->mapFromScene(QPointF(plot.left() + plot.width() / 4, plot.center().y()));
  const QPoint to = view->mapFromScene(QPointF(plot.left() + plot.width() / 2, plot.center().y()));
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
  QTest::mouseMove(view->viewport(), to);
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
  window->ShownRange(t0, t1);
  const int64_t all = last - kT0 * 1000LL;
  EXPECT_NEAR(double(t0 - kT0 * 1000LL), all / 4.0, all / 50.0);
  EXPECT_NEAR(double(t1 - t0), all / 4.0, all / 50.0);
  window->ResetZoom();
  window->ShownRange(t0, t1);
  EXPECT_EQ(t0, kT0 * 1000LL);
  EXPECT_EQ(t1, last);
  // A range chosen, given either way round; a week up to the last reading.
  window->SetRange((kT0 + 7200) * 1000LL, (kT0 + 3600) * 1000LL);
  window->ShownRange(t0, t1);
  EXPECT_EQ(t0, (kT0 + 3600) * 1000LL);
  EXPECT_EQ(t1, (kT0 + 7200) * 1000LL);
  EXPECT_EQ(window->Drawn(0)[0].size(), 9u);  // seven inside, one each side
  window->SetSpan(ChartWindow::Span::kWeek);
  window->ShownRange(t0, t1);
  EXPECT_EQ(t1 - t0, 7 * 86400000LL);
  window->SetSpan(ChartWindow::Span::kAll);

  const QString png = dir.filePath("chart.png");
  ASSERT_TRUE(window->SavePng(png));
  const QImage image(png);
  EXPECT_GT(image.width(), 300);
  const QString csv = dir.filePath("again.csv");
  ASSERT_TRUE(window->SaveCsv(csv, why)) << why.toStdString();
  QFile saved(csv);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), log);  // the same rows qx517-log wrote
  EXPECT_FALSE(window->SaveCsv(dir.filePath("no/such/dir.csv"), why));
}

// A log dropped on the window, of three named chips across midnight; one chip fails now and
// then.
TEST_F(ChartWindowTest, DroppedNamedChipsRoundTicksHoverFailureMarksAndATitledPng) {
  const int64_t midnight = 1798156800;  // 2026-12-25T00:00:00Z
  QByteArray log = "time,chip,id,family,value,unit,status,driver_result,name\n";
  const char* ids[] = {"8F0008019D4A2110", "6D00000B7C33E528", "A10000001234AB28"};
  const char* names[] = {"Cellar", "Attic", "Garden"};
  for (int i = 0; i < 360; ++i) {  // six hours, a reading a minute, from 21:00
    const std::time_t t = midnight - 3 * 3600 + i * 60;
    for (int chip = 0; chip < 3; ++chip) {
      const bool failed = chip == 2 && i % 90 == 45;
      // Chip 1 rises through the night: the value axis follows the time shown.
      const double value = chip == 1 ? 10.0 + i / 20.0 : 20.0 + chip;
      log += QByteArray::fromStdString(qx517reading::Stamp(t)) + "," + QByteArray::number(chip) +
             "," + ids[chip] + ",DS18B20," +
             (failed ? QByteArray() : QByteArray::number(value, 'f', 2)) + ",C," +
             (failed ? "9,-17" : "0,0") + "," + names[chip] + "\n";
    }
  }
  const QString path = Write("night.csv", log);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(path)});
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &drop);
  ASSERT_EQ(window->model().lines().size(), 3u);
  EXPECT_EQ(window->RecentFiles(), QStringList{QFileInfo(path).absoluteFilePath()});
  EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("night.csv")));
  QApplication::processEvents();

  // Round times, the date on the first tick and at midnight, none crowded.
  const auto labels = window->TimeLabels();
  ASSERT_GE(labels.size(), 3u);
  for (const auto& [at, text] : labels) {
    EXPECT_EQ(std::fmod(at, 3600000.0), 0.0) << text.toStdString();  // whole hours
  }
  QString midnightLabel;
  for (const auto& [at, text] : labels) {
    if (at == midnight * 1000.0) midnightLabel = text;
  }
  const QDateTime local = QDateTime::fromSecsSinceEpoch(midnight);
  if (local.time().hour() == 0) {  // the test's time zone is UTC's
    EXPECT_EQ(midnightLabel, QStringLiteral("25 Dec 00:00"));
    EXPECT_TRUE(labels.front().second.startsWith(QStringLiteral("24 Dec ")));
  }
  // Round values: a step of 1, 2 or 5 times a power of ten.
  const double step = window->ValueStep();
  const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
  EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 ||
              std::abs(mantissa - 5) < 1e-9)
      << step;

  // The failures of chip 2 are marks on the time axis; the pointer on one gives its words.
  const std::vector<QPointF> marks = window->FailureMarkPositions();
  ASSERT_EQ(marks.size(), 4u);
  const QString words = window->HoverAt(marks[0]);
  EXPECT_TRUE(words.startsWith(QStringLiteral("Garden failed at "))) << words.toStdString();
  EXPECT_TRUE(words.contains(QStringLiteral("RZN error 9, Dallas error -17")));

  // On a line: the nearest reading of the nearest line, its value and time.
  auto* view = window->findChild<QChartView*>();
  const QPointF onAttic = view->mapFromScene(view->chart()->mapToScene(
      view->chart()->mapToPosition(QPointF((midnight - 3 * 3600 + 120 * 60) * 1000.0, 16.0))));
  const QString hover = window->HoverAt(onAttic);
  EXPECT_TRUE(hover.startsWith(QStringLiteral("Attic: 16.00 \u00B0C\n"))) << hover.toStdString();
  EXPECT_TRUE(window->HoverAt(QPointF(2, 2)).isEmpty());  // outside the plot

  // Zoomed into the first hour: the value axis is fitted to it, not to the night.
  window->ZoomTo((midnight - 3 * 3600) * 1000LL, (midnight - 2 * 3600) * 1000LL);
  auto* axis = qobject_cast<QValueAxis*>(view->chart()->axes(Qt::Vertical).front());
  ASSERT_NE(axis, nullptr);
  const double hour = axis->max();
  EXPECT_GE(hour, 22.0);  // Garden's 22 and Attic's 13 in that hour
  window->ResetZoom();
  EXPECT_GE(axis->max(), 27.95);  // Attic's 28 at the end
  EXPECT_LT(hour, axis->max());

  // The saved image says what and when.
  EXPECT_TRUE(
      window->PngTitle().startsWith(QStringLiteral("Cellar, Attic, Garden \u2014 24 Dec 2026")))
      << window->PngTitle().toStdString();
  const QString png = dir.filePath("night.png");
  ASSERT_TRUE(window->SavePng(png));
  EXPECT_GT(QImage(png).height(), 300);
  EXPECT_TRUE(view->chart()->title().isEmpty());
}

// The settings of the demo net: port 0 of type 0, its DS1820 and its DS18B20.
TEST(ChartLive, ReadsOffTheWindowsThreadAndStopsWithinAReading) {
  settings::ToolSettings s;
  s.PortType = 0;
  s.PortNum = 0;
  for (const RomId& rom : {kDs1820, kDs18b20}) {
    settings::Chip chip;
    chip.key = static_cast<int>(s.chips.size());
    chip.rom = rom;
    s.chips.push_back(chip);
  }
  std::mutex m;
  std::vector<qx517reading::Reading> got;
  std::vector<std::thread::id> threads;
  qx517chart::LiveReader reader;
  reader.Start(s, 2000, [&](const qx517reading::Reading& r) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(r);
    threads.push_back(std::this_thread::get_id());
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!got.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Chip 1's reading is under way now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  reader.Stop();
  const double stopS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(got.size(), 1u);
  EXPECT_LE(got.size(), 2u);
  EXPECT_EQ(got[0].chip, 0);
  EXPECT_TRUE(got[0].ok) << got[0].error;
  EXPECT_NEAR(got[0].value, 21.5, 1.5);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  // The reading under way ends first; a reading is 1.8 s of conversion and a little more.
  EXPECT_LT(stopS, 2.5);
}

}  // namespace
