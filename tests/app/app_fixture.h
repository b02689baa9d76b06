// A fresh application object, a temporary program directory and the window built in it.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <string>

#include "app/QX517u1.h"
#include "tests/support/ticks.h"
#include "ui/ui.h"

namespace test_support {

// The demo settings the program is shipped with: port 0 of the simulated nets.
inline std::string DemoSettings() {
  QFile f(QX517_DEMO_SETTINGS);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << QX517_DEMO_SETTINGS;
  return f.readAll().toStdString();
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() { Restart(); }
  ~AppFixture() override {
    window.reset();
    app.reset();
  }

  // A new run of the program: new application object, new empty program directory.
  void Restart() {
    window.reset();
    app.reset();
    app = std::make_unique<ui::Application>(argc, argv);
    dir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir->isValid());
  }

  std::string ProgramFile() const { return dir->filePath("QX517").toStdString(); }
  std::string SettingsPath() const { return dir->filePath("qx517ini.txt").toStdString(); }

  // Builds the window (FormCreate runs) with settings as the file's contents, or with no
  // file at all when settings is null; then shows it. Its readings wait on conversionTicks.
  void Open(const char* settings) {
    if (settings != nullptr) {
      QFile f(QString::fromStdString(SettingsPath()));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(settings);
    }
    window = std::make_unique<TQX517f1>(*app, ProgramFile(), conversionTicks);
    window->show();
  }

  // Runs the message loop; true when it ended by itself (within five seconds).
  bool RunEnds() {
    bool guardFired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      guardFired = true;
      app->Terminate();
    });
    guard.start(5000);
    app->Run(*window);
    return !guardFired;
  }

  static inline int argc = 1;
  static inline char arg0[] = "QX517";
  static inline char* argv[] = {arg0, nullptr};

  // Scripted chips need no time to convert; a fixture whose chips do sets a real clock.
  FakeTicks fakeTicks;
  TickSource conversionTicks = fakeTicks.Source();

  std::unique_ptr<ui::Application> app;
  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<TQX517f1> window;
};

}  // namespace test_support
