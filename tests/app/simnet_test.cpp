// The window with the real driver library on its simulated nets (port type 0): the whole path
// from a click to the label, with nothing scripted.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <chrono>
#include <cstdint>

#include "app/QX517u1.h"
#include "tests/app/app_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sessions.h"
#include "tests/ui/modal_driver.h"

namespace {

using test_support::ModalDriver;

// The simulated chips model time on a clock of the test's, which the reading's wait moves one
// millisecond at each read of the tick counter: the 1800 ms wait is over at once, and the chips
// have converted within it. (The end-to-end tests keep the real wait.)
class SimulatedNetTest : public test_support::AppFixture {
 protected:
  SimulatedNetTest() {
    test_support::UseSimnetClock(&chipClock);
    conversionTicks = [this] {
      chipClock.Advance(std::chrono::milliseconds(1));
      return ticks++;
    };
  }
  ~SimulatedNetTest() override {
    window.reset();
    test_support::UseSimnetClock(nullptr);
  }

  test_support::ManualClock chipClock;
  uint32_t ticks = 0;
};

double ShownValue(QLabel* label) {
  const QString text = label->text();
  EXPECT_TRUE(QRegularExpression("^-?[0-9]+\\.[0-9]{2}$").match(text).hasMatch())
      << text.toStdString();
  return text.toDouble();
}

TEST_F(SimulatedNetTest, DemoSettingsReadBothChips) {
  Open(test_support::DemoSettings().c_str());
  ModalDriver boxes;
  window->buReadTture0->click();
  window->buReadTture1->click();
  EXPECT_TRUE(boxes.seen.empty()) << boxes.seen[0].text;
  // Port 0's DS1820 stays near 21.5 degrees, its DS18B20 near 23.
  EXPECT_NEAR(ShownValue(window->laTture0), 21.5, 5.0);
  EXPECT_NEAR(ShownValue(window->laTture1), 23.0, 5.0);
}

// Each chip is decoded by its own family code, so either place takes either family, as the
// settings qx517-scan writes for port 2 (two DS1820s) rely on.
TEST_F(SimulatedNetTest, EitherPlaceTakesEitherFamily) {
  Open("[adapter]\ntype=0\nport=2\n[chips]\n0=3400000B7C33E628\n1=89000801A0C00F10\n");
  ModalDriver boxes;
  window->buReadTture0->click();
  window->buReadTture1->click();
  EXPECT_TRUE(boxes.seen.empty()) << boxes.seen[0].text;
  // Port 2's second DS18B20 stays near 19 degrees, its second DS1820 near 24.5.
  EXPECT_NEAR(ShownValue(window->laTture0), 19.0, 2.0);
  EXPECT_NEAR(ShownValue(window->laTture1), 24.5, 2.0);
}

TEST_F(SimulatedNetTest, ChipsMissingFromTheNetFailAtSelection) {
  const char* settings[] = {
      nullptr,  // no file: port 0 and an all-zero id, which no chip there has
      "[adapter]\ntype=0\nport=1\n[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E528\n",  // empty net
  };
  for (const char* s : settings) {
    Restart();
    Open(s);
    ModalDriver boxes;
    window->buReadTture0->click();
    EXPECT_EQ(boxes.Texts(),
              std::vector<std::string>{
                  "Problem encountered reading DS1820. RZN Error: 4 , Dallas error: 0"});
    EXPECT_EQ(window->laTture0->text(), "-999.00");
  }
}

}  // namespace
