// What the tools share: one command line, its whole numbers and its seconds.
#include "tools/reading/reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qx517reading::CommandLine;
using qx517reading::OptionSpec;

// The bool says whether the option takes a value, so this pair covers both kinds: --file needs
// one, and --flag refuses one.
constexpr OptionSpec kSpecs[] = {{"--file", true}, {"--flag", false}};

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(CommandLine, OptionsValuesAndOperands) {
  struct Row {
    std::vector<std::string> args;
    Options options;
    std::vector<std::string> operands;
  };
  const Row rows[] = {
      {{}, {}, {}},
      {{"--file=a=b", "--flag", "x"}, {{"--file", "a=b"}, {"--flag", ""}}, {"x"}},
      {{"--file", "--flag"}, {{"--file", "--flag"}}, {}},  // a value, whatever it looks like
      {{"--file="}, {{"--file", ""}}, {}},
      {{"-", "-5", "$5"}, {}, {"-", "-5", "$5"}},  // a file called "-", a negative number
      {{"--", "--flag", "-x", "--"}, {}, {"--flag", "-x", "--"}},
      {{"a", "--flag", "b"}, {{"--flag", ""}}, {"a", "b"}},                      // options anywhere
      {{"--file", "1", "--file", "2"}, {{"--file", "1"}, {"--file", "2"}}, {}},  // in order
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // A new object for each row, so nothing left from an earlier row can satisfy the checks below.
    CommandLine line;
    // An empty string means the arguments were accepted. ASSERT ends the whole test here, since
    // the checks below mean nothing after a refusal, so later rows do not run either.
    ASSERT_EQ(qx517reading::ParseCommandLine(r.args, kSpecs, line), "");
    // Comparing vectors checks order and repeats too: giving --file twice must leave two entries,
    // not just the last value.
    EXPECT_EQ(line.options, r.options);
    EXPECT_EQ(line.operands, r.operands);
    EXPECT_FALSE(line.help || line.version);
  }
}

// Help and version requests are honoured ahead of errors: "--bogus --help" is accepted although
// --bogus alone would be refused. The flags are exclusive, so of "--version --help" only version
// is set.
TEST(CommandLine, HelpAndVersionWinBeforeTheEndOfOptions) {
  struct Row {
    std::vector<std::string> args;
    bool help, version;
  };
  const Row rows[] = {
      {{"--bogus", "--help"}, true, false},
      {{"-h"}, true, false},
      {{"--file", "--version"}, false, true},  // even where it would be a value
      {{"--version", "--help"}, false, true},  // the first
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    CommandLine line;
    ASSERT_EQ(qx517reading::ParseCommandLine(r.args, kSpecs, line), "");
    EXPECT_EQ(line.help, r.help);
    EXPECT_EQ(line.version, r.version);
    // In the "--file --version" row, --version must not also be stored as the value of --file.
    EXPECT_TRUE(line.options.empty());
  }
  // After "--" the same word is a plain operand and sets no flag.
  CommandLine line;
  ASSERT_EQ(qx517reading::ParseCommandLine({"--", "--help"}, kSpecs, line), "");
  EXPECT_FALSE(line.help);
  EXPECT_EQ(line.operands, std::vector<std::string>{"--help"});
}

TEST(CommandLine, RefusedWithOneLine) {
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } rows[] = {
      {{"--colour"}, "unknown option '--colour'"}, {{"--colour=red"}, "unknown option '--colour'"},
      {{"--fil"}, "unknown option '--fil'"},  // no abbreviations
      {{"-c", "2"}, "unknown option '-c'"},        {{"x", "-v"}, "unknown option '-v'"},
      {{"--file"}, "--file needs a value"},        {{"--flag=yes"}, "--flag takes no value"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    CommandLine line;
    // Filled beforehand to show that a refusal leaves the caller's object alone. The row "x", "-v"
    // tests this best: x is a valid operand that comes before the bad option, yet it must not show
    // up here.
    line.operands = {"kept"};
    EXPECT_EQ(qx517reading::ParseCommandLine(r.args, kSpecs, line), r.problem);
    EXPECT_EQ(line.operands, std::vector<std::string>{"kept"}) << "changed by refused arguments";
  }
}

// The settings file's number forms, in a range.
TEST(CommandLine, WholeNumbers) {
  struct Row {
    const char* text;
    bool ok;
    // Read only when ok is true.
    int64_t value;
  };
  const Row rows[] = {
      {"0", true, 0},
      {"5", true, 5},
      {"-1", true, -1},
      {"+7", true, 7},
      {"32767", true, 32767},
      {"-32768", true, -32768},
      {"32768", false, 0},
      {"-32769", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"5x", false, 0},
      {" 5", true, 5},
      {"5 ", false, 0},
      {"1.0", false, 0},
      // The settings file's hexadecimal forms, and no sign before them.
      {"0x5", true, 5},
      {"$2F", true, 47},
      {"x10", true, 16},
      {"0X7fff", true, 32767},
      {"$8000", false, 0},
      {"$FFFFFFFF", true, -1},  // 32 bits, as the settings file reads it
      {"-$5", false, 0},
      {"$", false, 0},
      {"0xg", false, 0},
  };
  for (const Row& r : rows) {
    // A start value that no row expects, so a refused text that still wrote a result would show.
    int64_t v = 99;
    // The range applies to the number after conversion: $8000 is 32768, one above the maximum, and
    // is refused, while $FFFFFFFF becomes -1 as a signed 32-bit value and fits.
    const std::string problem = qx517reading::ParseWhole("N", "a number", r.text, -32768, 32767, v);
    if (r.ok) {
      EXPECT_EQ(problem, "") << r.text;
      EXPECT_EQ(v, r.value) << r.text;
    } else {
      // The first two arguments, "N" and "a number", supply the wording of the message, and the
      // text is quoted unchanged.
      EXPECT_EQ(problem, "N takes a number, not '" + std::string(r.text) + "'");
      EXPECT_EQ(v, 99) << r.text;
    }
  }
}

// --every, the same in qx517-log and qx517-chart.
TEST(CommandLine, Every) {
  const struct {
    const char* text;
    // Rounding to milliseconds comes before the range check: 0.9995 s is 999.5 ms, rounds to 1000
    // and passes, while 0.999 s stays at 999 and is refused. At the top, 86400.0004 rounds down to
    // the limit, but 86400.001 is 86400001 ms, one too many.
    int64_t ms;  // 0: refused
  } rows[] = {
      {"1", 1000},
      {"2.5", 2500},
      {"60", 60000},
      {"1.0005", 1001},  // half up
      {"1.0004", 1000},
      {"+3", 3000},
      {"86400", 86400000},
      {"86400.0004", 86400000},
      {"0.9995", 1000},
      {"0.999", 0},
      {"0", 0},
      {"-5", 0},
      {"86400.001", 0},
      {"1,5", 0},
      {".", 0},
      {"1e3", 0},
      {"", 0},
      {"9999999999", 0},
      {" 5", 0},
      {"5s", 0},
  };
  for (const auto& r : rows) {
    // No row expects 7, so finding it afterwards proves that a refusal wrote nothing.
    int64_t ms = 7;
    const std::string problem = qx517reading::ParseEvery(r.text, ms);
    if (r.ms != 0) {
      EXPECT_EQ(problem, "") << r.text;
      EXPECT_EQ(ms, r.ms) << r.text;
    } else {
      EXPECT_EQ(problem, "--every takes seconds from 1 to 86400, such as 60 or 2.5, not '" +
                             std::string(r.text) + "'");
      EXPECT_EQ(ms, 7) << r.text;
    }
  }
}

}  // namespace
