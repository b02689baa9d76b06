#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using platform::FormatFixed;

// ---- FormatFixed -------------------------------------------------------------------------

struct FormatCase {
  double value;
  int precision;
  int digits;
  char separator;
  const char* expected;
};
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.value << " -> \"" << c.expected << '"';
}

class FormatFixedTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatFixedTest, Formats) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatFixed(c.value, c.precision, c.digits, c.separator), c.expected)
      << "value " << c.value << " precision " << c.precision << " digits " << c.digits;
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixedTest,
    testing::Values(
        // The window's format: precision 5, two decimals.
        FormatCase{23.5, 5, 2, '.', "23.50"}, FormatCase{25.0625, 5, 2, '.', "25.06"},
        FormatCase{21.125, 5, 2, '.', "21.13"}, FormatCase{-0.0625, 5, 2, '.', "-0.06"},
        FormatCase{-0.125, 5, 2, '.', "-0.13"}, FormatCase{-10.125, 5, 2, '.', "-10.13"},
        FormatCase{125, 5, 2, '.', "125.00"}, FormatCase{-999, 5, 2, '.', "-999.00"},
        FormatCase{static_cast<double>(-1766.2f), 5, 2, '.', "-1766.20"},
        FormatCase{77.9, 5, 2, '.', "77.90"}, FormatCase{0.5, 5, 2, '.', "0.50"},
        // Halves are decided on the binary value: 2.675 and 1.005 lie just below the half.
        FormatCase{0.125, 5, 2, '.', "0.13"}, FormatCase{2.675, 5, 2, '.', "2.67"},
        FormatCase{1.005, 5, 2, '.', "1.00"}, FormatCase{-0.005, 5, 2, '.', "-0.01"},
        // Rounding to zero drops the sign.
        FormatCase{0.0, 5, 2, '.', "0.00"}, FormatCase{-0.0, 5, 2, '.', "0.00"},
        FormatCase{-0.001, 5, 2, '.', "0.00"}, FormatCase{-0.0049, 5, 2, '.', "0.00"},
        FormatCase{1e-300, 5, 2, '.', "0.00"},
        // Carries into a new integer digit.
        FormatCase{9.999, 5, 2, '.', "10.00"}, FormatCase{-999.999, 5, 2, '.', "-1000.00"},
        FormatCase{9999.96, 5, 2, '.', "10000.00"},
        // Four integer digits keep one decimal, five keep none.
        FormatCase{1234.56, 5, 2, '.', "1234.60"}, FormatCase{1234.25, 5, 2, '.', "1234.30"},
        FormatCase{-1234.44, 5, 2, '.', "-1234.40"}, FormatCase{12345.678, 5, 2, '.', "12346.00"},
        FormatCase{12345.5, 5, 2, '.', "12346.00"}, FormatCase{-12345.5, 5, 2, '.', "-12346.00"},
        FormatCase{99999.4, 5, 2, '.', "99999.00"},
        // More integer digits than precision: exponent form.
        FormatCase{99999.5, 5, 2, '.', "1E5"}, FormatCase{123456.0, 5, 2, '.', "1.2346E5"},
        FormatCase{-123456.0, 5, 2, '.', "-1.2346E5"}, FormatCase{120000.0, 5, 2, '.', "1.2E5"},
        FormatCase{1e20, 5, 2, '.', "1E20"}, FormatCase{-1766.2e10, 5, 2, '.', "-1.7662E13"},
        // The separator is the caller's.
        FormatCase{23.5, 5, 2, ',', "23,50"}, FormatCase{-0.0625, 5, 2, ',', "-0,06"},
        FormatCase{0.0, 5, 2, ',', "0,00"}, FormatCase{123456.0, 5, 2, ',', "1,2346E5"},
        // Other precisions and decimals.
        FormatCase{2.5, 5, 0, '.', "3"}, FormatCase{-2.5, 5, 0, '.', "-3"},
        FormatCase{0.4, 5, 0, '.', "0"}, FormatCase{3.14159265358979, 15, 4, '.', "3.1416"},
        FormatCase{0.1, 18, 18, '.', "0.100000000000000006"},
        FormatCase{123456789012.5, 18, 1, '.', "123456789012.5"},
        FormatCase{1.5, 1, 2, '.', "2.00"}, FormatCase{12.0, 1, 2, '.', "1E1"},
        // Not numbers.
        FormatCase{std::nan(""), 5, 2, '.', "NAN"}, FormatCase{kInf, 5, 2, '.', "INF"},
        FormatCase{-kInf, 5, 2, '.', "-INF"}));

// Makes a locale loadable: when the system lacks it, builds it with localedef into a temporary
// directory and points LOCPATH there for the object's lifetime.
class AvailableLocale {
 public:
  // source is the locale's definition ("ps_AF"), name what it is loaded as ("ps_AF.UTF-8").
  AvailableLocale(const char* source, const char* name) {
    if (const char* old = std::getenv("LOCPATH")) oldLocpath_ = old;
    if (Loadable(name)) {
      available_ = true;
      return;
    }
    char dir[] = "/tmp/numbers_test_locale.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string command = std::string("localedef -i ") + source + " -f UTF-8 " + dir + "/" +
                                name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    setenv("LOCPATH", dir, 1);
    available_ = Loadable(name);
  }
  ~AvailableLocale() {
    if (oldLocpath_) {
      setenv("LOCPATH", oldLocpath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool available() const { return available_; }

 private:
  static bool Loadable(const char* name) {
    locale_t probe = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr));
    if (probe == static_cast<locale_t>(nullptr)) return false;
    freelocale(probe);
    return true;
  }

  std::optional<std::string> oldLocpath_;
  std::string dir_;
  bool available_ = false;
};

// The Qt application object sets the C locale from the environment. ps_AF's decimal point is
// two bytes (U+066B); the digits must not depend on it.
class ProcessLocale {
 public:
  ProcessLocale(const char* source, const char* name) : locale_(source, name) {
    old_ = setlocale(LC_NUMERIC, nullptr);
    active_ = locale_.available() && setlocale(LC_NUMERIC, name) != nullptr;
  }
  ~ProcessLocale() { setlocale(LC_NUMERIC, old_.c_str()); }
  bool active() const { return active_; }

 private:
  AvailableLocale locale_;
  std::string old_;
  bool active_ = false;
};

TEST(FormatFixedLocaleTest, DigitsDoNotDependOnTheProcessLocale) {
  ProcessLocale pashto("ps_AF", "ps_AF.UTF-8");
  if (!pashto.active()) GTEST_SKIP() << "ps_AF.UTF-8 is neither installed nor buildable";
  ASSERT_STRNE(localeconv()->decimal_point, ".");
  EXPECT_EQ(FormatFixed(23.5, 5, 2, '.'), "23.50");
  EXPECT_EQ(FormatFixed(-999.0, 5, 2, '.'), "-999.00");
  EXPECT_EQ(FormatFixed(123456.0, 5, 2, '.'), "1.2346E5");
}

// ---- Val and StrToInt --------------------------------------------------------------------

struct ValCase {
  std::string text;
  int32_t value;
  int32_t code;
};
void PrintTo(const ValCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ValTest : public testing::TestWithParam<ValCase> {};

TEST_P(ValTest, Parses) {
  const ValCase& c = GetParam();
  int32_t value = 12345;
  int32_t code = 12345;
  platform::Val(c.text, value, code);
  EXPECT_EQ(code, c.code) << "text \"" << c.text << "\"";
  EXPECT_EQ(value, c.value) << "text \"" << c.text << "\"";
  if (c.code == 0) {
    EXPECT_EQ(platform::StrToInt(c.text), c.value);
  } else {
    EXPECT_THROW(platform::StrToInt(c.text), platform::ConversionError);
  }
}

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Accepted, ValTest,
    testing::Values(ValCase{"5", 5, 0}, ValCase{" 5", 5, 0}, ValCase{"   5", 5, 0},
                    ValCase{"+5", 5, 0}, ValCase{"-5", -5, 0}, ValCase{"0", 0, 0},
                    ValCase{"-0", 0, 0}, ValCase{"0005", 5, 0}, ValCase{"$5", 5, 0},
                    ValCase{"x5", 5, 0}, ValCase{"X5", 5, 0}, ValCase{"0x5", 5, 0},
                    ValCase{"0X5", 5, 0}, ValCase{"  $10", 16, 0}, ValCase{"$ff", 255, 0},
                    ValCase{"0xAbC", 2748, 0}, ValCase{"2147483647", 2147483647, 0},
                    ValCase{"-2147483648", kMin, 0}, ValCase{"$7FFFFFFF", 2147483647, 0},
                    ValCase{"$80000000", kMin, 0}, ValCase{"$FFFFFFFF", -1, 0},
                    ValCase{"$ffffffff", -1, 0}, ValCase{"$000000001", 1, 0},
                    ValCase{"$00000000FFFFFFFF", -1, 0}));

// The code is the 1-based position of the first character that cannot belong to the number,
// or one past the end when the text stops early; value is what the digits before it gave.
INSTANTIATE_TEST_SUITE_P(
    Refused, ValTest,
    testing::Values(ValCase{"", 0, 1}, ValCase{"  ", 0, 3}, ValCase{"\t5", 0, 1},
                    ValCase{"5a", 5, 2}, ValCase{"5 ", 5, 2}, ValCase{"12a", 12, 3},
                    ValCase{"-12a", -12, 4}, ValCase{"+", 0, 2}, ValCase{"-", 0, 2},
                    ValCase{"- 5", 0, 2}, ValCase{"-$5", 0, 2}, ValCase{"+0x5", 0, 3},
                    ValCase{"00x5", 0, 3}, ValCase{"$", 0, 2}, ValCase{"0x", 0, 3},
                    ValCase{" 0x", 0, 4}, ValCase{"$ 5", 0, 2}, ValCase{"$5 ", 5, 3},
                    ValCase{"0x5g", 5, 4}, ValCase{"$xx", 0, 2}, ValCase{"5.0", 5, 2},
                    ValCase{std::string("5\0", 2), 5, 2},
                    // Overflow fails at the digit that overflows.
                    ValCase{"2147483648", 214748364, 10}, ValCase{"-2147483649", -214748364, 11},
                    ValCase{"9999999999", 999999999, 10}, ValCase{"$100000000", 0x10000000, 10},
                    ValCase{"$fffffffff", -1, 10}, ValCase{" 0x123456789", 0x12345678, 12}));

TEST(StrToIntTest, MessageQuotesTheText) {
  for (const std::string text : {"$xx", "$yo", "", "12 "}) {
    try {
      platform::StrToInt(text);
      ADD_FAILURE() << "no error for \"" << text << "\"";
    } catch (const platform::PlatformError& e) {
      EXPECT_STREQ(e.what(), ("'" + text + "' is not a valid integer value").c_str());
    }
  }
}

// ---- Locale ------------------------------------------------------------------------------

// Sets LC_ALL for one test and puts the old value back.
class LcAll {
 public:
  explicit LcAll(const char* value) {
    if (const char* old = std::getenv("LC_ALL")) old_ = old;
    setenv("LC_ALL", value, 1);
  }
  ~LcAll() {
    if (old_) {
      setenv("LC_ALL", old_->c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocaleDecimalSeparatorTest, PointForCAndUnknownLocales) {
  {
    LcAll c("C");
    EXPECT_EQ(platform::LocaleDecimalSeparator(), '.');
  }
  {
    LcAll missing("xx_NOWHERE.UTF-8");
    EXPECT_EQ(platform::LocaleDecimalSeparator(), '.');
  }
}

TEST(LocaleDecimalSeparatorTest, CommaForGerman) {
  AvailableLocale locale("de_DE", "de_DE.UTF-8");
  if (!locale.available()) GTEST_SKIP() << "de_DE.UTF-8 is neither installed nor buildable";
  LcAll german("de_DE.UTF-8");
  EXPECT_EQ(platform::LocaleDecimalSeparator(), ',');
}

// ---- Tick counter ------------------------------------------------------------------------

TEST(GetTickCountTest, FollowsTheMonotonicClockInMilliseconds) {
  // The standard library's monotonic clock (CLOCK_MONOTONIC on Linux), read on either side:
  // the counter lies between its two readings in whole milliseconds, taken modulo 2^32.
  const auto steadyMs = [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  };
  const uint32_t before = steadyMs();
  const uint32_t start = platform::GetTickCount();
  const uint32_t after = steadyMs();
  EXPECT_LE(static_cast<uint32_t>(start - before), static_cast<uint32_t>(after - before))
      << "before " << before << ", counter " << start << ", after " << after;

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint32_t elapsed = platform::GetTickCount() - start;  // unsigned: right across a wrap
  EXPECT_GE(elapsed, 30u);
  EXPECT_LT(elapsed, 10000u);
}

}  // namespace
