// qx517-chart: the thermometers of the settings file plotted as they are read, or a CSV log
// of qx517-log. See tools/chart/live/live.h and tools/chart/window/window.h.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sensor/sensor.h"
#include "tools/chart/live/live.h"
#include "tools/chart/window/window.h"
#include "tools/reading/reading.h"

namespace {

// Started from the menu, a program has no terminal for its complaints: they go to a box too.
int Refuse(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::fprintf(stderr, "qx517-chart: %s\n", line.c_str());
    text += line + "\n";
  }
  QMessageBox::critical(nullptr, QStringLiteral("qx517-chart"), QString::fromStdString(text));
  return qx517chart::kExitUsage;
}

// SIGINT, SIGTERM and SIGHUP close the window as the user would, so the reading under way ends
// before the port is let go. The handler may only write: a byte into this pipe, which the GUI
// thread watches. Set once, before the handler is installed.
int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  qx517chart::Options options;
  const std::string problem =
      qx517chart::ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx517-chart: %s (see qx517-chart --help)\n", problem.c_str());
    return qx517chart::kExitUsage;
  }
  if (options.help) {
    std::fputs(qx517chart::kUsage, stdout);
    return qx517chart::kExitOk;
  }
  if (options.version) {
    std::printf("qx517-chart %s\n", QX517_VERSION);
    return qx517chart::kExitOk;
  }

  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("qx517"));
  QApplication::setApplicationName(QStringLiteral("qx517-chart"));
  QApplication::setDesktopFileName(QStringLiteral("qx517-chart"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/qx517-chart.svg")));
  qx517chart::ChartWindow window;
  // Declared after the window, so it is stopped before the window it delivers to goes.
  qx517chart::LiveReader reader;
  window.SetFahrenheit(options.fahrenheit);
  // A log opened from the menu or dropped on the window takes the place of the live chips.
  QObject::connect(&window, &qx517chart::ChartWindow::LogShown, &window,
                   [&reader] { reader.RequestStop(); });
  if (!options.logFile.empty()) {
    // The window opens whatever the file is: one that does not exist yet is waited for, and
    // what cannot be shown is said in its status line (and here), not in a box to click away.
    QString why;
    if (!window.OpenLog(QString::fromStdString(options.logFile), why)) {
      std::fprintf(stderr, "qx517-chart: not showing %s: it is %s\n", options.logFile.c_str(),
                   why.toStdString().c_str());
    }
  } else {
    settings::ToolSettings s;
    std::vector<std::string> problems;
    if (!qx517reading::LoadSettings(options.settingsFile, qx517reading::DefaultSettingsFiles(), s,
                                    problems)) {
      return Refuse(problems);
    }
    for (const settings::Chip& chip : s.chips) {
      window.SetChip(chip.key, SettingsHex(chip.rom), FamilyName(chip.rom[0]), chip.name);
    }
    reader.Start(s, options.everyMs, [&window](const qx517reading::Reading& r) {
      QMetaObject::invokeMethod(
          &window, [&window, r] { window.AddReading(r); }, Qt::QueuedConnection);
    });
  }
  std::unique_ptr<QSocketNotifier> stopRequests;
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopRequests = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(stopRequests.get(), &QSocketNotifier::activated, &window, &QWidget::close);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);  // its terminal went away: as SIGTERM
  }
  window.show();
  const int status = QApplication::exec();
  // The window is closed; a reading under way ends before the port is let go.
  reader.Stop();
  return status;
}
