// The main window against the scripted driver: layout, the reading cycle and its failures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "app/QX517u1.h"
#include "tests/app/app_fixture.h"
#include "tests/support/scripted_driver.h"
#include "tests/ui/modal_driver.h"
#include "tmex/tmex.h"

namespace {

using test_support::DemoSettings;
using test_support::ModalDriver;

const char kSessionFailed[] =
    "DMLEstablishSession reported an error. Try again. It may simply be that MicroLan was busy.";

// A click the user made while the program was busy: it waits in the queue.
void QueueClick(QAbstractButton* button) {
  const QPointF p(button->width() / 2.0, button->height() / 2.0);
  const QPointF g = button->mapToGlobal(p);
  QCoreApplication::postEvent(
      button, new QMouseEvent(QEvent::MouseButtonPress, p, g, Qt::LeftButton, Qt::LeftButton, {}));
  QCoreApplication::postEvent(
      button, new QMouseEvent(QEvent::MouseButtonRelease, p, g, Qt::LeftButton, Qt::NoButton, {}));
}

std::string Text(QLabel* label) { return label->text().toStdString(); }

// Every session is ended before the next one starts, and nothing talks to the net outside one.
bool SessionsNeverOverlap(const test_support::ScriptedDriver& d, int* sessions) {
  bool open = false;
  *sessions = 0;
  for (const auto& c : d.Calls()) {
    if (c.fn == "TMExtendedStartSession") {
      if (open) return false;
      open = true;
      ++*sessions;
    } else if (c.fn == "TMEndSession") {
      if (!open) return false;
      open = false;
    } else if (!open) {
      return false;
    }
  }
  return !open;
}

std::vector<int64_t> RomWordsOfNthSelection(const test_support::ScriptedDriver& d, int n) {
  for (const auto& c : d.Calls()) {
    if (c.fn == "TMRom" && n-- == 0) return {c.args.begin() + 1, c.args.end()};
  }
  return {};
}

class WindowTest : public test_support::AppFixture {
 protected:
  test_support::ScriptedDriver driver;
};

TEST_F(WindowTest, StartsWithItsCaptionsLayoutAndTabOrder) {
  Open(DemoSettings().c_str());
  TQX517f1& w = *window;
  EXPECT_EQ(w.objectName(), "QX517f1");
  EXPECT_EQ(w.windowTitle(), "QX51724 Aug 06");
  EXPECT_EQ(w.IniFileName, dir->filePath("qx517ini.txt").toStdString());
  EXPECT_EQ(Text(w.laTture0), "laTture0");
  EXPECT_EQ(Text(w.laTture1), "laTture1");
  EXPECT_TRUE(w.rbCelsius->isChecked());
  EXPECT_FALSE(w.rbFahrenheit->isChecked());
  EXPECT_EQ(w.font().pixelSize(), 11);
  EXPECT_EQ(w.size(), QSize(314, 136));
  EXPECT_EQ(w.pos(), QPoint(21, 66));

  struct Place {
    QWidget* widget;
    const char* name;
    QWidget* parent;
    QRect rect;
  };
  const Place places[] = {
      {w.buReadTture0, "buReadTture0", &w, {16, 16, 75, 25}},
      {w.buQuit, "buQuit", &w, {192, 16, 89, 25}},
      {w.buReadTture1, "buReadTture1", &w, {112, 16, 75, 25}},
      {w.paUnits, "paUnits", &w, {192, 48, 89, 49}},
      {w.rbCelsius, "rbCelsius", w.paUnits, {8, 8, 73, 17}},
      {w.rbFahrenheit, "rbFahrenheit", w.paUnits, {8, 24, 73, 17}},
  };
  for (const auto& p : places) {
    EXPECT_EQ(p.widget->objectName(), p.name);
    EXPECT_EQ(p.widget->parentWidget(), p.parent) << p.name;
    EXPECT_EQ(p.widget->geometry(), p.rect) << p.name;
  }
  EXPECT_EQ(w.buReadTture0->text(), "Read Tture0");
  EXPECT_EQ(w.buQuit->text(), "Quit");
  EXPECT_EQ(w.buReadTture1->text(), "Read Tture1");
  EXPECT_EQ(w.rbCelsius->text(), "Celsius");
  EXPECT_EQ(w.rbFahrenheit->text(), "Fahrenheit");
  EXPECT_EQ(w.paUnits->frameShadow(), QFrame::Raised);
  // Captions are not cut short: the text beside the circle, and inside the button's frame.
  for (QRadioButton* r : {w.rbCelsius, w.rbFahrenheit}) {
    const QStyle* s = r->style();
    EXPECT_LE(s->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, r) +
                  s->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, r) +
                  r->fontMetrics().horizontalAdvance(r->text()),
              r->width())
        << r->objectName().toStdString();
  }
  for (QPushButton* b : {w.buReadTture0, w.buQuit, w.buReadTture1}) {
    EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 4, b->width());
  }
  // Labels are placed by their top left corner and sized to their caption.
  EXPECT_EQ(w.laTture0->pos(), QPoint(32, 56));
  EXPECT_EQ(w.laTture1->pos(), QPoint(128, 56));
  EXPECT_EQ(w.laTture0->size(), w.laTture0->sizeHint());

  std::vector<QString> chain;
  QWidget* at = w.buReadTture0;
  for (int i = 0; i < 5; ++i) {
    chain.push_back(at->objectName());
    do {
      at = at->nextInFocusChain();
    } while (!(at->focusPolicy() & Qt::TabFocus));
  }
  EXPECT_EQ(chain, (std::vector<QString>{"buReadTture0", "buQuit", "buReadTture1", "rbCelsius",
                                         "rbFahrenheit"}));
}

struct ReadingCase {
  const char* name;
  int sensor;
  uint8_t lsb, msb;
  bool fahrenheit;
  const char* shown;
};

TEST_F(WindowTest, ReadingShowsTheDecodedValueInItsOwnLabelOnly) {
  Open(DemoSettings().c_str());
  const ReadingCase cases[] = {
      {"DS1820 in Fahrenheit", 0, 0x33, 0x00, true, "77.90"},
      {"DS18B20 in Celsius", 1, 0x91, 0x01, false, "25.06"},
  };
  for (const auto& c : cases) {
    ModalDriver boxes;
    driver.ClearCalls();
    driver.SetScratchpad(c.lsb, c.msb);
    window->rbFahrenheit->setChecked(c.fahrenheit);
    window->rbCelsius->setChecked(!c.fahrenheit);
    QLabel* mine = c.sensor == 0 ? window->laTture0 : window->laTture1;
    QLabel* other = c.sensor == 0 ? window->laTture1 : window->laTture0;
    const std::string otherBefore = Text(other);
    (c.sensor == 0 ? window->buReadTture0 : window->buReadTture1)->click();
    EXPECT_EQ(Text(mine), c.shown) << c.name;
    EXPECT_EQ(Text(other), otherBefore) << c.name;
    EXPECT_TRUE(boxes.seen.empty()) << c.name;
    EXPECT_EQ(mine->size(), mine->sizeHint()) << c.name;
    // The chip of that sensor was addressed, on the configured port.
    ASSERT_FALSE(driver.Calls().empty());
    EXPECT_EQ(driver.Calls()[0].args, (std::vector<int64_t>{0, 0, 0})) << c.name;
    std::vector<int64_t> rom(window->ChipRom[c.sensor].begin(), window->ChipRom[c.sensor].end());
    EXPECT_EQ(RomWordsOfNthSelection(driver, 0), rom) << c.name;
  }
}

struct FailureCase {
  const char* name;
  int16_t access;  // what TMAccess answers
  bool fahrenheit;
  const char* message;
  const char* shown;
};

TEST_F(WindowTest, FailedReadingShowsBothCodesThenTheMarker) {
  Open(DemoSettings().c_str());
  const FailureCase cases[] = {
      {"no such chip", 0, false,
       "Problem encountered reading DS1820. RZN Error: 4 , Dallas error: 0", "-999.00"},
      {"adapter error, Fahrenheit", TMEX_E_TIMEOUT, true,
       "Problem encountered reading DS1820. RZN Error: 4 , Dallas error: -7", "-1766.20"},
  };
  for (const auto& c : cases) {
    driver.access = [&](int32_t) { return c.access; };
    window->rbFahrenheit->setChecked(c.fahrenheit);
    window->rbCelsius->setChecked(!c.fahrenheit);
    ModalDriver boxes;
    std::string labelWhileOpen;
    boxes.onOpen = [&](QDialog&) { labelWhileOpen = Text(window->laTture1); };
    window->buReadTture1->click();
    ASSERT_EQ(boxes.seen.size(), 1u) << c.name;
    EXPECT_EQ(boxes.seen[0].text, c.message);
    EXPECT_EQ(boxes.seen[0].caption, app->Title());
    EXPECT_FALSE(boxes.seen[0].icon);
    EXPECT_EQ(labelWhileOpen, "One moment...") << "the value comes after the box is closed";
    EXPECT_EQ(Text(window->laTture1), c.shown) << c.name;
    EXPECT_EQ(Text(window->laTture0), "laTture0");
  }
}

TEST_F(WindowTest, FailedSessionShowsItsMessageAndNoValue) {
  Open(DemoSettings().c_str());
  const std::function<void()> breaks[] = {
      [&] { driver.startSession = [](int16_t, int16_t) { return TMEX_E_PORT_NUM; }; },
      [&] {
        driver.startSession = [](int16_t, int16_t) { return 1; };
        driver.setup = [](int32_t) -> int16_t { return TMEX_E_NO_ADAPTER; };
      },
  };
  for (const auto& breakIt : breaks) {
    breakIt();
    driver.ClearCalls();
    ModalDriver boxes;
    window->buReadTture0->click();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{kSessionFailed});
    EXPECT_EQ(Text(window->laTture0), "One moment...");
    EXPECT_EQ(RomWordsOfNthSelection(driver, 0), std::vector<int64_t>{}) << "no reading tried";
  }
}

TEST_F(WindowTest, ChipOfAnotherFamilyShowsTheMarkerNotAStaleValue) {
  Open(nullptr);  // no settings file: every chip id is zero
  for (bool fahrenheit : {false, true}) {
    window->Tture = 25.0625;  // left by an earlier reading
    window->rbFahrenheit->setChecked(fahrenheit);
    ModalDriver boxes;
    window->buReadTture0->click();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(Text(window->laTture0), fahrenheit ? "-1766.20" : "-999.00");
  }
}

TEST_F(WindowTest, ClickQueuedBeforeTheReadingRunsAWholeCycleFirst) {
  Open(DemoSettings().c_str());
  ModalDriver boxes;
  driver.SetScratchpad(0x33, 0x00);  // both chips read the same bytes
  QueueClick(window->buReadTture1);
  window->buReadTture0->click();
  int sessions = 0;
  EXPECT_TRUE(SessionsNeverOverlap(driver, &sessions)) << driver.CallNames();
  EXPECT_EQ(sessions, 2);
  // The nested cycle (sensor 1) addressed its chip before the outer one did.
  std::vector<int64_t> rom1(window->ChipRom[1].begin(), window->ChipRom[1].end());
  std::vector<int64_t> rom0(window->ChipRom[0].begin(), window->ChipRom[0].end());
  EXPECT_EQ(RomWordsOfNthSelection(driver, 0), rom1);
  EXPECT_EQ(RomWordsOfNthSelection(driver, 2), rom0);
  EXPECT_EQ(Text(window->laTture0), "25.50");  // DS1820
  EXPECT_EQ(Text(window->laTture1), "3.19");   // the same bytes on a DS18B20: 51 / 16
}

TEST_F(WindowTest, QuitOrCloseDuringTheRepaintLetsTheReadingFinish) {
  for (bool viaClose : {false, true}) {
    SCOPED_TRACE(viaClose ? "closing the window" : "Quit");
    test_support::AppFixture::Restart();
    Open(DemoSettings().c_str());
    driver.access = [](int32_t) -> int16_t { return 0; };
    if (viaClose) {
      QMetaObject::invokeMethod(window.get(), &QWidget::close, Qt::QueuedConnection);
    } else {
      QueueClick(window->buQuit);
    }
    ModalDriver boxes(ModalDriver::Answer::Leave);
    window->buReadTture0->click();
    EXPECT_TRUE(app->Terminated());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.forcedCloses, 0) << "the failure message waited for the user";
    EXPECT_EQ(Text(window->laTture0), "-999.00");
    EXPECT_TRUE(RunEnds());
  }
}

TEST_F(WindowTest, DriverFaultGoesToTheErrorReport) {
  Open(DemoSettings().c_str());
  driver.access = [](int32_t) -> int16_t { throw tmex::DriverFault("adapter state lost"); };
  ModalDriver boxes;
  window->buReadTture0->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "adapter state lost.");
  EXPECT_TRUE(boxes.seen[0].icon);
  EXPECT_EQ(Text(window->laTture0), "One moment...");
  EXPECT_FALSE(app->Terminated());
}

}  // namespace
