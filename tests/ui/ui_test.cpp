#include "ui/ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tests/ui/modal_driver.h"

namespace {

using test_support::ModalDriver;

struct TitleCase {
  const char* exe;
  const char* title;
};

TEST(TitleFromExeName, FileNameUpToFirstDotWithTheRestLowerCase) {
  const TitleCase cases[] = {
      {"/opt/QX517.bin", "Qx517"},
      {"QX517", "Qx517"},
      {"/usr/local/bin/QX517", "Qx517"},
      {"/a.b/c.d/QX517.EXE.old", "Qx517"},  // dots in directories do not count
      {"/x/qx517", "qx517"},                // the first character keeps its case
      {"/x/ABC_DEF-9", "Abc_def-9"},
      {"/x/.hidden", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::TitleFromExeName(c.exe), c.title) << c.exe;
}

struct StopCase {
  const char* message;
  const char* shown;
};

TEST(ErrorReportText, FullStopAfterCharactersAboveTheFullStop) {
  const StopCase cases[] = {
      {"", ""},
      {"'$xx' is not a valid integer value", "'$xx' is not a valid integer value."},
      {"Unable to write to /x/qx517ini.txt", "Unable to write to /x/qx517ini.txt."},
      {"ends in a digit 7", "ends in a digit 7."},
      {"ends in a slash/", "ends in a slash/."},  // 2F
      {"already.", "already."},                   // 2E itself
      {"a dash-", "a dash-"},                     // 2D
      {"a bracket)", "a bracket)"},
      {"a space ", "a space "},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::ErrorReportText(c.message), c.shown) << c.message;
}

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : app(argc, argv) {}
  static inline int argc = 1;
  static inline char arg0[] = "/opt/bin/UI_TESTS.x";
  static inline char* argv[] = {arg0, nullptr};
  ui::Application app;
};

TEST_F(ApplicationTest, TitleComesFromTheProgramFileNotFromArgv0) {
  // The program file as the kernel names it: this test binary, whatever argv[0] says.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(app.ExeName(), self.string());
  EXPECT_EQ(app.Title(), "ui_tests");  // argv[0] would give "Ui_tests"
}

TEST_F(ApplicationTest, MessageBoxHasCaptionTextAndOkOnly) {
  ModalDriver driver;
  bool checked = false;
  driver.onOpen = [&](QDialog& box) {
    checked = true;
    EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box.findChild<QLabel*>("icon"), nullptr);
    const auto buttons = box.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), "OK");
    EXPECT_TRUE(buttons[0]->isDefault());
  };
  app.ShowMessage("The adapter type must be a number");
  EXPECT_TRUE(checked);
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].caption, app.Title());
  EXPECT_EQ(driver.seen[0].text, "The adapter type must be a number");
  EXPECT_FALSE(driver.seen[0].icon);
  EXPECT_EQ(driver.forcedCloses, 0);
}

TEST_F(ApplicationTest, EnterAndEscapeCloseTheBox) {
  for (auto answer : {ModalDriver::Answer::Enter, ModalDriver::Answer::Escape}) {
    ModalDriver driver(answer);
    app.ShowMessage("x");
    EXPECT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.forcedCloses, 0) << "the key did not close the box";
  }
}

TEST_F(ApplicationTest, LongTextWrapsToHalfTheScreenAndTheBoxIsCentred) {
  // The offscreen platform's one screen, 800 x 800: half its width is 400 pixels, its middle
  // lies at 400, 400.
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_EQ(avail, QRect(0, 0, 800, 800)) << "screen " << avail.width() << " x " << avail.height()
                                          << " at " << avail.x() << ", " << avail.y();
  ModalDriver driver;
  driver.onOpen = [&](QDialog& box) {
    auto* message = box.findChild<QLabel*>("message");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->wordWrap());
    // Wrapped at word ends, so up to a long word short of the 400.
    EXPECT_LE(message->width(), 400);
    EXPECT_GE(message->width(), 300);
    EXPECT_GT(message->height(), message->fontMetrics().height() * 2) << "text not wrapped";
    const QPoint centre = box.geometry().center();
    EXPECT_LE(std::abs(centre.x() - 400), 1);
    EXPECT_LE(std::abs(centre.y() - 400), 1);
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Problem encountered reading DS1820. ";
  app.ShowMessage(text);
  EXPECT_EQ(driver.seen.size(), 1u);
}

TEST_F(ApplicationTest, TextThatFitsHalfTheScreenStaysOnOneLine) {
  ModalDriver driver;
  driver.onOpen = [&](QDialog& box) {
    auto* message = box.findChild<QLabel*>("message");
    ASSERT_NE(message, nullptr);
    EXPECT_LT(message->height(), message->fontMetrics().height() * 2) << "short text wrapped";
  };
  app.ShowMessage("Unsuitable tture sensor chip. Family code must end 10 or 28");
  EXPECT_EQ(driver.seen.size(), 1u);
}

TEST_F(ApplicationTest, OtherWindowsTakeNoInputWhileTheBoxIsOpen) {
  QWidget main;
  auto* button = new QPushButton("Quit", &main);
  button->setGeometry(10, 10, 80, 25);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  QWindow* window = main.windowHandle();

  ModalDriver driver;
  driver.onOpen = [&](QDialog& box) {
    EXPECT_EQ(QApplication::activeModalWidget(), &box);
    // Through the window system, as a user's click arrives.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(40, 20));
  };
  app.ShowMessage("modal");
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(40, 20));
  EXPECT_EQ(clicks, 1) << "the click itself does not reach the button";
}

TEST_F(ApplicationTest, ErrorReportHasIconAndFullStop) {
  ModalDriver driver;
  app.ShowException(std::runtime_error("'$xx' is not a valid integer value"));
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].text, "'$xx' is not a valid integer value.");
  EXPECT_TRUE(driver.seen[0].icon);
  EXPECT_EQ(driver.seen[0].caption, app.Title());
}

TEST_F(ApplicationTest, BoxesCloseAtOnceAfterTerminationWasRequested) {
  ModalDriver driver(ModalDriver::Answer::Leave);
  app.Terminate();
  EXPECT_TRUE(app.Terminated());
  app.ShowMessage("gone at once");
  app.ShowException(std::runtime_error("also gone"));
  ASSERT_EQ(driver.seen.size(), 2u) << "each box is still shown";
  EXPECT_EQ(driver.seen[1].text, "also gone.");
  EXPECT_EQ(driver.forcedCloses, 0);
}

TEST_F(ApplicationTest, TerminationBeforeRunStillHandlesAMessage) {
  QWidget main;
  bool handled = false;
  QTimer::singleShot(0, &main, [&] { handled = true; });
  app.Terminate();
  EXPECT_EQ(app.Run(main), 0);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(main.isVisible());
}

TEST_F(ApplicationTest, TerminationEndsTheLoopWhenControlReturnsToIt) {
  QWidget main;
  std::vector<std::string> order;
  QTimer::singleShot(10, &main, [&] {
    app.Terminate();
    order.push_back("requested");
    app.ProcessMessages();  // a handler that goes on after the request
    order.push_back("handler done");
  });
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    order.push_back("guard");
    QCoreApplication::exit(1);
  });
  guard.start(5000);
  app.Run(main);
  order.push_back("run returned");
  EXPECT_EQ(order, (std::vector<std::string>{"requested", "handler done", "run returned"}));
}

TEST_F(ApplicationTest, ProcessMessagesDeliversWhatIsQueued) {
  QWidget main;
  auto* button = new QPushButton("b", &main);
  main.show();
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  QMetaObject::invokeMethod(button, &QPushButton::click, Qt::QueuedConnection);
  EXPECT_EQ(clicks, 0);
  app.ProcessMessages();
  EXPECT_EQ(clicks, 1);
}

}  // namespace
