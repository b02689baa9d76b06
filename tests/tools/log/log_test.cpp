// qx517-log in-process, on the real driver library's simulated nets (port type 0) with the fake
// tick counter for the conversion wait and the schedule: its arguments, its settings and their
// messages, each output format read back with a reader of that format, failed readings, the
// schedule of rounds and stopping.
//
// The simulated chips convert in real time, so with the fake counter the wait ends before they
// have converted and they give their power-on 85 degrees: a fixed value, as these checks want.
// The real program's readings of the drifting temperatures are checked by log_e2e.py.
#include "tools/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sessions.h"
#include "tests/support/ticks.h"
#include "tmex/chips/chips.h"
#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"

namespace {

using qx517log::Format;
using qx517log::Options;

// ---- Readers of the two formats ----------------------------------------------------------

// RFC 4180: records end in LF or CRLF, fields are split by commas, a quoted field may hold
// commas, quotes doubled and line ends. None for text that is not CSV.
std::optional<std::vector<std::vector<std::string>>> ReadCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool wasQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      if (!field.empty() || wasQuoted) return std::nullopt;  // a quote inside a bare field
      quoted = wasQuoted = true;
    } else if (c == ',' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      row.push_back(field);
      field.clear();
      wasQuoted = false;
      if (c == '\r') ++i;
      if (c != ',') {
        rows.push_back(std::move(row));
        row.clear();
      }
    } else {
      if (wasQuoted) return std::nullopt;  // text after a closing quote
      field += c;
    }
  }
  if (quoted || !field.empty() || !row.empty()) return std::nullopt;  // no line end at the end
  return rows;
}

struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray } kind = Kind::kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // a string's value; a number's digits as written
  std::map<std::string, Json> members;
  std::vector<Json> items;
};

// The JSON grammar of RFC 8259, for one value.
class JsonReader {
 public:
  // The value text holds, or none when text is not exactly one JSON value.
  static std::optional<Json> Parse(const std::string& text) {
    JsonReader r(text);
    std::optional<Json> v = r.Value();
    r.Space();
    if (!v || r.i_ != text.size()) return std::nullopt;
    return v;
  }

 private:
  explicit JsonReader(const std::string& t) : t_(t) {}

  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool Eat(char c) {
    Space();
    if (i_ < t_.size() && t_[i_] == c) return ++i_, true;
    return false;
  }
  bool Word(const char* w) {
    if (t_.compare(i_, std::strlen(w), w) != 0) return false;
    i_ += std::strlen(w);
    return true;
  }
  bool Digits() {
    const std::size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }

  std::optional<Json> Value() {
    Space();
    Json j;
    if (i_ >= t_.size()) return std::nullopt;
    if (t_[i_] == '{') {
      ++i_;
      j.kind = Json::Kind::kObject;
      if (Eat('}')) return j;
      do {
        Space();
        std::optional<std::string> key = String();
        if (!key || !Eat(':')) return std::nullopt;
        std::optional<Json> v = Value();
        if (!v || j.members.count(*key) != 0) return std::nullopt;  // no duplicate keys here
        j.members[*key] = *v;
      } while (Eat(','));
      return Eat('}') ? std::optional<Json>(j) : std::nullopt;
    }
    if (t_[i_] == '[') {
      ++i_;
      j.kind = Json::Kind::kArray;
      if (Eat(']')) return j;
      do {
        std::optional<Json> v = Value();
        if (!v) return std::nullopt;
        j.items.push_back(*v);
      } while (Eat(','));
      return Eat(']') ? std::optional<Json>(j) : std::nullopt;
    }
    if (t_[i_] == '"') {
      std::optional<std::string> s = String();
      if (!s) return std::nullopt;
      j.kind = Json::Kind::kString;
      j.text = *s;
      return j;
    }
    if (Word("null")) return j;
    if (Word("true")) {
      j.kind = Json::Kind::kBool;
      j.boolean = true;
      return j;
    }
    if (Word("false")) {
      j.kind = Json::Kind::kBool;
      return j;
    }
    const std::size_t from = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return std::nullopt;
    }
    if (i_ < t_.size() && t_[i_] == '.' && (++i_, !Digits())) return std::nullopt;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!Digits()) return std::nullopt;
    }
    j.kind = Json::Kind::kNumber;
    j.text = t_.substr(from, i_ - from);
    j.number = std::strtod(j.text.c_str(), nullptr);
    return j;
  }

  std::optional<std::string> String() {
    if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
    ++i_;
    std::string out;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      const char e = t_[i_++];
      const char* plain = std::strchr("\"\\/", e);
      if (plain != nullptr && e != '\0') {
        out += e;
      } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : '\f';
      } else if (e == 'u' && i_ + 4 <= t_.size()) {
        const unsigned long cp = std::strtoul(t_.substr(i_, 4).c_str(), nullptr, 16);
        i_ += 4;
        if (cp >= 0x80) return std::nullopt;  // not needed here
        out += static_cast<char>(cp);
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- Arguments ---------------------------------------------------------------------------

TEST(LogArguments, AcceptedForms) {
  struct Row {
    std::vector<std::string> args;
    std::string settings;
    int64_t everyMs;
    uint64_t count;
    bool fahrenheit;
    Format format;
  };
  const Row rows[] = {
      {{}, "", 60000, 1, false, Format::kText},
      {{"--count", "0"}, "", 60000, 0, false, Format::kText},  // 60 s when --count is not 1
      {{"--count=3", "--every=2.5"}, "", 2500, 3, false, Format::kText},
      {{"--count", "0x10", "--every", "1.0005"}, "", 1001, 16, false, Format::kText},
      {{"--fahrenheit", "--format", "csv", "--settings", "a b.txt"},
       "a b.txt",
       60000,
       1,
       true,
       Format::kCsv},
      {{"--format=json", "--format", "text"}, "", 60000, 1, false, Format::kText},  // last wins
      {{"--settings", "--count"}, "--count", 60000, 1, false, Format::kText},       // a value
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Options o;
    EXPECT_EQ(qx517log::ParseArguments(r.args, o), "");
    EXPECT_EQ(o.settingsFile, r.settings);
    EXPECT_EQ(o.everyMs, r.everyMs);
    EXPECT_EQ(o.count, r.count);
    EXPECT_EQ(o.fahrenheit, r.fahrenheit);
    EXPECT_EQ(o.format, r.format);
    EXPECT_FALSE(o.help);
  }
  Options o;
  EXPECT_EQ(qx517log::ParseArguments({"--bogus", "--help"}, o), "");
  EXPECT_TRUE(o.help) << "--help wins over what else is there";
  EXPECT_EQ(qx517log::ParseArguments({"--count", "x", "--version"}, o), "");
  EXPECT_TRUE(o.version);
  EXPECT_FALSE(o.help);
  EXPECT_EQ(qx517log::ParseArguments({"--format", "csv", "--no-header"}, o), "");
  EXPECT_FALSE(o.header);
  EXPECT_EQ(qx517log::ParseArguments({"--chip=1", "--format", "value"}, o), "");
  EXPECT_EQ(o.chip, 1);
  EXPECT_EQ(o.format, Format::kValue);
}

TEST(LogArguments, RefusedWithOneLine) {
  const struct {
    std::vector<std::string> args;
    const char* problem;
  } rows[] = {
      {{"--colour"}, "unknown option '--colour'"},
      {{"-c", "2"}, "unknown option '-c'"},
      {{"settings.txt"}, "unexpected argument 'settings.txt'"},
      {{"--count"}, "--count needs a value"},
      {{"--format"}, "--format needs a value"},
      {{"--settings="}, "--settings needs a file name"},
      {{"--fahrenheit=yes"}, "--fahrenheit takes no value"},
      {{"--count", "-1"}, "--count takes a whole number of rounds (0 = until stopped), not '-1'"},
      {{"--count", "2x"}, "--count takes a whole number of rounds (0 = until stopped), not '2x'"},
      {{"--every", "0"}, "--every takes seconds from 1 to 86400, such as 60 or 2.5, not '0'"},
      {{"--every", "1,5"}, "--every takes seconds from 1 to 86400, such as 60 or 2.5, not '1,5'"},
      {{"--", "x"}, "unexpected argument 'x'"},
      {{"--format", "xml"}, "--format takes text, csv, json or value, not 'xml'"},
      {{"--chip", "x"}, "--chip takes a key of the settings' [chips], such as 0 or 1, not 'x'"},
      {{"--chip", "-1"}, "--chip takes a key of the settings' [chips], such as 0 or 1, not '-1'"},
      {{"--chip", "1", "--all"}, "--chip reads one chip, --all every one: not both"},
      {{"--no-header"}, "--no-header goes with --format csv"},
      {{"--format", "csv", "--no-header=1"}, "--no-header takes no value"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Options o;
    o.count = 77;
    EXPECT_EQ(qx517log::ParseArguments(r.args, o), r.problem);
    EXPECT_EQ(o.count, 77u) << "options changed by refused arguments";
  }
}

// ---- Settings ----------------------------------------------------------------------------

class LogSettings : public ::testing::Test {
 protected:
  LogSettings() {
    char name[] = "/tmp/qx517-log-test-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~LogSettings() override { std::filesystem::remove_all(dir_); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string Write(const char* name, const std::string& text) const {
    std::ofstream(Path(name)) << text;
    return Path(name);
  }

  std::string dir_;
};

TEST_F(LogSettings, TheWindowsChecksAndMessagesForEveryChip) {
  const std::string kType = "The adapter type must be a number";
  const std::string kPort = "The adapter port must be a number";
  const std::string kFamily = "Unsuitable tture sensor chip. Family code must end 10 or 28";
  const std::string kChip0 =
      "The chip id of the first chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.";
  const std::string kChip1 =
      "The chip id of the second chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.";
  const char* kIds = "[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E528\n";
  // What the window shows before it ends, in its order.
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> messages;
  } rows[] = {
      {"unedited template",
       "[adapter]\ntype=you must put number here\nport=you must put number here\n[chips]\n"
       "0=you must put 16 hex characters here\n1=you must put 16 hex characters here\n",
       {kType}},
      {"empty file", "", {kType}},
      {"port not a number", std::string("[adapter]\ntype=5\nport=1x\n") + kIds, {kPort}},
      // The window needs both of its chips; the tools one at least.
      {"chip keys missing",
       "[adapter]\ntype=5\nport=1\n",
       {"The settings name no chip: [chips] needs one at least, such as 0= and the 16 hex "
        "characters qx517-scan lists"}},
      {"a key that is not a number",
       "[adapter]\ntype=0\nport=0\n[chips]\n0=8F0008019D4A2110\ncellar=6D00000B7C33E528\n",
       {"The chips' keys must be whole numbers (0, 1, 2, ...), not 'cellar'"}},
      {"a key twice",
       "[adapter]\ntype=0\nport=0\n[chips]\n1=8F0008019D4A2110\n01=6D00000B7C33E528\n",
       {"Chip 1 is listed twice"}},
      {"a third chip's family",
       std::string("[adapter]\ntype=0\nport=0\n") + kIds + "2=6D00000B7C33E5FF\n",
       {kFamily,
        "The chip id of chip 2 is not valid. Must be 16 hex characters, and last must be tture "
        "sensor family code."}},
      {"wrong family",
       "[adapter]\ntype=0\nport=0\n[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E520\n",
       {kFamily, kChip1}},
      {"family in place but template text",
       "[adapter]\ntype=0\nport=0\n[chips]\n0=you0000000000010\n1=6D00000B7C33E528\n",
       {kChip0}},
      // The window reads on after this one, with the family byte zero; the log ends.
      {"pair not hex",
       "[adapter]\ntype=0\nport=0\n[chips]\n0=8F0008019D4AZZ10\n1=6D00000B7C33E528\n",
       {"'$ZZ' is not a valid integer value."}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = Write("qx517ini.txt", r.file);
    settings::ToolSettings s;
    std::vector<std::string> problems;
    EXPECT_FALSE(qx517log::LoadSettings(path, {}, s, problems));
    std::vector<std::string> want;
    for (const std::string& m : r.messages) want.push_back(path + ": " + m);
    EXPECT_EQ(problems, want);
  }

  // Any number of chips, in key order whatever the file's, with their names.
  const std::string path = Write("qx517ini.txt", std::string("[adapter]\ntype=$5\nport=16\n") +
                                                     "[chips]\n10=89000801A0C00F10\n"
                                                     "0=8f0008019d4a2110\n"
                                                     "2=6D00000B7C33E528ABCD\n"
                                                     "[names]\n0=cellar\n10=\"boiler, top\"\n"
                                                     "3=no such chip\n");
  settings::ToolSettings s;
  std::vector<std::string> problems;
  EXPECT_TRUE(qx517log::LoadSettings(path, {}, s, problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(s.PortType, 5);
  EXPECT_EQ(s.PortNum, 16);
  ASSERT_EQ(s.chips.size(), 3u);
  EXPECT_EQ(s.chips[0].key, 0);
  EXPECT_EQ(s.chips[0].rom,
            (std::array<uint8_t, 8>{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F}));
  EXPECT_EQ(s.chips[0].name, "cellar");
  EXPECT_EQ(s.chips[1].key, 2);
  EXPECT_EQ(s.chips[1].rom,
            (std::array<uint8_t, 8>{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D}));
  EXPECT_EQ(s.chips[1].name, "");
  EXPECT_EQ(s.chips[2].key, 10);
  EXPECT_EQ(s.chips[2].name, "boiler, top");

  // --all may find every chip on the adapter.
  Write("qx517ini.txt", "[adapter]\ntype=0\nport=2\n");
  EXPECT_TRUE(qx517log::LoadSettings(path, {}, s, problems, false));
  EXPECT_TRUE(s.chips.empty());
}

TEST_F(LogSettings, WhichFileAndFilesThatCannotBeRead) {
  const std::string good = std::string("[adapter]\ntype=0\nport=2\n") +
                           "[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E528\n";
  const std::string first = Path("first.txt");
  const std::string second = Path("second.txt");
  settings::ToolSettings s;
  std::vector<std::string> problems;

  // Neither default there: one line naming both.
  EXPECT_FALSE(qx517log::LoadSettings("", {first, second}, s, problems));
  EXPECT_EQ(problems, std::vector<std::string>{"no settings file: neither " + first + " nor " +
                                               second + " exists; name one with --settings FILE"});

  // The second when the first is missing; the first when both are there.
  Write("second.txt", good);
  problems.clear();
  EXPECT_TRUE(qx517log::LoadSettings("", {first, second}, s, problems));
  EXPECT_EQ(s.PortNum, 2);
  Write("first.txt",
        "[adapter]\ntype=0\nport=1\n[chips]\n0=8F0008019D4A2110\n1=6D00000B7C33E528\n");
  EXPECT_TRUE(qx517log::LoadSettings("", {first, second}, s, problems));
  EXPECT_EQ(s.PortNum, 1);

  // A first default that is there but not readable is an error, not a reason to look further.
  ASSERT_EQ(::unlink(first.c_str()), 0);
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  problems.clear();
  EXPECT_FALSE(qx517log::LoadSettings("", {first, second}, s, problems));
  EXPECT_EQ(problems, std::vector<std::string>{"cannot read the settings file " + first +
                                               ": not a regular file"});

  // Given files: missing, a FIFO nobody writes to (refused at once, not waited on), no access.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string locked = Write("locked.txt", good);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  struct Row {
    std::string file, why;
  };
  std::vector<Row> rows = {{Path("missing.txt"), "No such file or directory"},
                           {fifo, "not a regular file"}};
  if (::geteuid() != 0) rows.push_back({locked, "Permission denied"});  // root reads it all
  for (const Row& r : rows) {
    problems.clear();
    EXPECT_FALSE(qx517log::LoadSettings(r.file, {second}, s, problems));
    EXPECT_EQ(problems,
              std::vector<std::string>{"cannot read the settings file " + r.file + ": " + r.why});
  }
}

// ---- Runs --------------------------------------------------------------------------------

constexpr std::time_t kWall = 1798103702;  // 2026-12-24T09:15:02Z

// The simulated chips' time, on the fake counter: they convert within the reading's wait.
class TicksClock final : public tmex::chips::Clock {
 public:
  explicit TicksClock(const test_support::FakeTicks& ticks) : ticks_(ticks) {}
  tmex::chips::Micros Now() const override { return std::chrono::milliseconds(ticks_.Now()); }

 private:
  const test_support::FakeTicks& ticks_;
};

settings::Chip Chip(int key, const RomId& rom, const std::string& name = "") {
  settings::Chip c;
  c.key = key;
  c.keyText = std::to_string(key);
  c.rom = rom;
  c.name = name;
  return c;
}

// A run on the fake counter: it moves a millisecond per read of the conversion wait and by
// the whole length of every sleep, so schedules come out exact.
class LogRun : public ::testing::Test {
 protected:
  LogRun() {
    test_support::UseSimnetClock(&chipClock);
    io.conversionTicks = ticks.Source();
    io.nowMs = [this] { return static_cast<int64_t>(ticks.Now()); };
    io.sleepMs = [this](int64_t ms) {
      sleeps.push_back(ms);
      ticks.Advance(static_cast<uint32_t>(ms));
      return !stopInSleep && !io.stopRequested();
    };
    io.stopRequested = [this] {
      return stopAt >= 0 && ticks.Now() >= static_cast<uint32_t>(stopAt);
    };
    io.wallNow = [this] {
      const std::time_t wall = kWall + static_cast<std::time_t>(ticks.Now() / 1000);
      starts.push_back(ticks.Now());
      if (onReading) onReading(starts.size() - 1);
      return wall;
    };
    io.write = [this](const std::string& line) {
      if (writesLeft == 0) return writeFails;
      --writesLeft;
      out += line;
      return qx517log::Written::kYes;
    };
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  ~LogRun() override {
    test_support::UseSimnetClock(nullptr);
    ::unsetenv("TZ");
    ::tzset();
  }

  // Runs with args on the settings of a simulated port (0: the demo chips, 1: an empty net).
  int Run(const std::vector<std::string>& args, int16_t port = 0, int16_t type = 0) {
    Options o;
    EXPECT_EQ(qx517log::ParseArguments(args, o), "");
    settings::ToolSettings s;
    s.PortType = type;
    s.PortNum = port;
    s.chips = chips;
    return qx517log::Run(o, s, io);
  }

  test_support::FakeTicks ticks;
  TicksClock chipClock{ticks};
  qx517log::Services io;
  std::string out;
  std::vector<uint32_t> starts;  // on the fake counter, when each reading began
  std::vector<int64_t> sleeps;
  std::function<void(std::size_t reading)> onReading;  // as each begins, from 0
  int64_t stopAt = -1;                                 // a stop signal from then on
  bool stopInSleep = false;
  int writesLeft = -1;
  std::vector<settings::Chip> chips = {Chip(0, {0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F}),
                                       Chip(1, {0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D})};
  qx517log::Written writeFails = qx517log::Written::kFailed;  // once writesLeft is 0
};

// What the simulated demo chips hold (they drift a little): the DS1820 about 21.5 degrees, the
// DS18B20 about 23.
bool AboutTheDemoChip(double value, bool ds1820, bool fahrenheit) {
  const double celsius = ds1820 ? 21.5 : 23.0;
  return std::abs(value - (fahrenheit ? celsius * 1.8 + 32 : celsius)) < (fahrenheit ? 1.8 : 1.0);
}

TEST_F(LogRun, TextLines) {
  EXPECT_EQ(Run({"--count", "2", "--every", "10"}), 0);
  const std::regex value(R"(  (-?\d+\.\d\d) \xC2\xB0C)");
  EXPECT_EQ(std::regex_replace(out, value, "  V \u00B0C"),
            "2026-12-24T09:15:02+00:00  0  8F0008019D4A2110  DS1820  V \u00B0C\n"
            "2026-12-24T09:15:03+00:00  1  6D00000B7C33E528  DS18B20  V \u00B0C\n"
            "2026-12-24T09:15:12+00:00  0  8F0008019D4A2110  DS1820  V \u00B0C\n"
            "2026-12-24T09:15:13+00:00  1  6D00000B7C33E528  DS18B20  V \u00B0C\n");
  const std::vector<std::string> lines = Lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, value)) << lines[i];
    EXPECT_TRUE(AboutTheDemoChip(std::stod(m[1]), i % 2 == 0, false)) << lines[i];
  }
  out.clear();
  EXPECT_EQ(Run({"--fahrenheit"}), 0);
  std::smatch m;
  const std::string first = Lines(out).at(0);
  ASSERT_TRUE(std::regex_search(
      first, m, std::regex(R"(  0  8F0008019D4A2110  DS1820  (\d+\.\d\d) \xC2\xB0F$)")))
      << first;
  EXPECT_TRUE(AboutTheDemoChip(std::stod(m[1]), true, true)) << first;
}

TEST_F(LogRun, CsvRowsReadBack) {
  chips[0].name = "cellar, \"north\"";  // quoted as CSV quotes
  for (const bool fahrenheit : {false, true}) {
    SCOPED_TRACE(fahrenheit ? "Fahrenheit" : "Celsius");
    out.clear();
    std::vector<std::string> args = {"--format", "csv", "--count", "2", "--every", "1"};
    if (fahrenheit) args.push_back("--fahrenheit");
    EXPECT_EQ(Run(args), 0);
    // Appended to the same file without its header, the rows still read back as one table.
    const std::size_t firstRun = out.size();
    args.push_back("--no-header");
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out.find("time,chip", firstRun), std::string::npos);
    const auto rows = ReadCsv(out);
    ASSERT_TRUE(rows) << out;
    ASSERT_EQ(rows->size(), 9u) << out;
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"time", "chip", "id", "family", "value", "unit",
                                                    "status", "driver_result", "name"}));
    for (std::size_t i = 1; i < rows->size(); ++i) {
      const std::vector<std::string>& row = (*rows)[i];
      ASSERT_EQ(row.size(), 9u);
      EXPECT_TRUE(std::regex_match(row[0], std::regex(R"(2026-12-24T09:15:\d\d\+00:00)")))
          << row[0];
      const bool first = i % 2 == 1;
      EXPECT_EQ(row[1], first ? "0" : "1");
      EXPECT_EQ(row[2], first ? "8F0008019D4A2110" : "6D00000B7C33E528");
      EXPECT_EQ(row[3], first ? "DS1820" : "DS18B20");
      EXPECT_TRUE(std::regex_match(row[4], std::regex(R"(\d+\.\d\d)"))) << row[4];
      EXPECT_TRUE(AboutTheDemoChip(std::stod(row[4]), first, fahrenheit)) << row[4];
      EXPECT_EQ(row[5], fahrenheit ? "F" : "C");
      EXPECT_EQ(row[6], "0");
      EXPECT_EQ(row[7], "0");
      EXPECT_EQ(row[8], first ? "cellar, \"north\"" : "");
    }
  }
}

TEST_F(LogRun, JsonLinesReadBack) {
  chips[0].name = "k\u00FChl \"1\"\\";
  EXPECT_EQ(Run({"--format", "json", "--count", "2", "--every", "1", "--fahrenheit"}), 0);
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::optional<Json> j = JsonReader::Parse(lines[i]);
    ASSERT_TRUE(j);
    ASSERT_EQ(j->kind, Json::Kind::kObject);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j->members) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"chip", "driver_result", "error", "family", "id",
                                              "name", "status", "time", "unit", "value"}));
    const auto& m = j->members;
    EXPECT_EQ(m.at("chip").kind, Json::Kind::kNumber);
    EXPECT_EQ(m.at("chip").number, static_cast<double>(i % 2));
    EXPECT_EQ(m.at("id").text, i % 2 == 0 ? "8F0008019D4A2110" : "6D00000B7C33E528");
    EXPECT_EQ(m.at("family").text, i % 2 == 0 ? "DS1820" : "DS18B20");
    if (i % 2 == 0) {
      EXPECT_EQ(m.at("name").text, "k\u00FChl \"1\"\\");
    } else {
      EXPECT_EQ(m.at("name").kind, Json::Kind::kNull);
    }
    EXPECT_EQ(m.at("value").kind, Json::Kind::kNumber);
    EXPECT_TRUE(AboutTheDemoChip(m.at("value").number, i % 2 == 0, true));
    EXPECT_EQ(m.at("unit").text, "F");
    EXPECT_EQ(m.at("status").number, 0.0);
    EXPECT_EQ(m.at("driver_result").number, 0.0);
    EXPECT_EQ(m.at("error").kind, Json::Kind::kNull);
    EXPECT_TRUE(std::regex_match(m.at("time").text, std::regex(R"(2026-12-24T09:15:\d\d\+00:00)")));
  }
}

// One chip, or four, in key order with their names; --chip picks one; --all reads every
// thermometer on the adapter (simulated port 2: two DS1820s, two DS18B20s and a DS2401).
TEST_F(LogRun, EveryChipByName) {
  const RomId k28a = {0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};
  const RomId k10a = {0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
  const RomId k10b = {0x10, 0x0F, 0xC0, 0xA0, 0x01, 0x08, 0x00, 0x89};
  const RomId k28b = {0x28, 0xE6, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x34};
  const std::regex value(R"(  -?\d+\.\d\d \xC2\xB0C)");
  const std::regex stamp(R"(^2026-12-24T09:\d\d:\d\d\+00:00  )",
                         std::regex::ECMAScript | std::regex::multiline);
  const auto shown = [&] {
    return std::regex_replace(std::regex_replace(out, value, " V"), stamp, "");
  };
  const std::string t0, t1, t2, t3;

  chips = {Chip(3, k28a, "freezer")};
  EXPECT_EQ(Run({}, 2), 0);
  EXPECT_EQ(shown(), t0 + "3  6D00000B7C33E528  DS18B20  freezer V\n");

  out.clear();
  chips = {Chip(7, k28b), Chip(0, k10a, "cellar"), Chip(2, k10b, "attic"), Chip(5, k28a)};
  std::sort(chips.begin(), chips.end(),
            [](const settings::Chip& a, const settings::Chip& b) { return a.key < b.key; });
  EXPECT_EQ(Run({}, 2), 0);
  EXPECT_EQ(shown(), t0 + "0  8F0008019D4A2110  DS1820  cellar V\n" + t1 +
                         "2  89000801A0C00F10  DS1820  attic V\n" + t2 +
                         "5  6D00000B7C33E528  DS18B20 V\n" + t3 +
                         "7  3400000B7C33E628  DS18B20 V\n");

  out.clear();
  EXPECT_EQ(Run({"--chip", "2", "--format", "csv"}, 2), 0);
  const auto rows = ReadCsv(out);
  ASSERT_TRUE(rows && rows->size() == 2) << out;
  EXPECT_EQ((*rows)[1][1] + " " + (*rows)[1][2] + " " + (*rows)[1][8], "2 89000801A0C00F10 attic");

  std::vector<std::string> complaints;
  io.complain = [&](const std::string& words) { complaints.push_back(words); };
  out.clear();
  EXPECT_EQ(Run({"--chip", "4"}, 2), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(complaints,
            std::vector<std::string>{
                "--chip 4: the settings have no such chip (their [chips] are 0, 2, 5, 7)"});

  // --all: the listed ones by their keys and names, the others numbered on from the highest
  // key; none listed at all, from 0.
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "some listed" : "none listed");
    chips = listed ? std::vector<settings::Chip>{Chip(4, k10b, "attic")}
                   : std::vector<settings::Chip>{};
    out.clear();
    EXPECT_EQ(Run({"--all", "--format", "csv"}, 2), 0);
    const auto all = ReadCsv(out);
    ASSERT_TRUE(all && all->size() == 5) << out;
    std::vector<std::string> got;
    for (std::size_t i = 1; i < all->size(); ++i) {
      got.push_back((*all)[i][1] + " " + (*all)[i][2] + " " + (*all)[i][8]);
    }
    std::vector<std::string> others = {"8F0008019D4A2110", "3400000B7C33E628", "6D00000B7C33E528"};
    std::sort(got.begin(), got.end());
    if (listed) {
      EXPECT_EQ(got[0], "4 89000801A0C00F10 attic");
      for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i].substr(0, 2), std::to_string(i + 4) + " ");
    } else {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].substr(0, 2), std::to_string(i) + " ");
    }
  }
  complaints.clear();
  EXPECT_EQ(Run({"--all"}, 1), 1);  // an empty net
  EXPECT_EQ(complaints, std::vector<std::string>{"no thermometer on the adapter, and none in "
                                                 "the settings"});
  complaints.clear();
  EXPECT_EQ(Run({"--all"}, 0, 9), 2);
  EXPECT_EQ(complaints.size(), 1u);
  EXPECT_EQ(complaints[0].rfind("cannot find the thermometers on the adapter: the session could "
                                "not be started: ",
                                0),
            0u)
      << complaints[0];
}

// Failed readings in every format: an empty net, a port type with no adapter, and a port a
// session elsewhere holds.
TEST_F(LogRun, FailedReadings) {
  const int32_t holder = TMExtendedStartSession(0, 0, nullptr);
  ASSERT_GT(holder, 0);
  const struct {
    int16_t type, port;
    int status;
    int32_t result;
    std::string words;
    int exit;  // a type or port that does not exist is the settings' fault
  } rows[] = {
      {0, 1, 4, 0, "the chip did not answer: it is not on the net, or its id is wrong", 1},
      {9, 0, 1, -1, std::string("the session could not be started: ") + tmex::ResultMeaning(-1), 2},
      {0, 7, 1, -2, std::string("the session could not be started: ") + tmex::ResultMeaning(-2), 2},
      {0, 0, 2, -5,
       std::string("the adapter could not be set up: ") + tmex::ResultMeaning(-5) +
           " (the port is held by another program or session)",
       1},
      // Nothing plugged in at that port: the adapter's device is named.
      {5, 47, 1, TMEX_E_OPEN,
       "/dev/ttyACM15 is not there or could not be opened: is the adapter plugged in, and is the "
       "port number right?",
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "type " << r.type << " port " << r.port);
    struct stat st {};
    if (r.result == TMEX_E_OPEN && ::stat("/dev/ttyACM15", &st) == 0) continue;
    const std::string codes = std::to_string(r.status) + "," + std::to_string(r.result);

    out.clear();
    EXPECT_EQ(Run({}, r.port, r.type), r.exit);
    EXPECT_TRUE(EndsWith(out, "  1  6D00000B7C33E528  DS18B20  failed  RZN error " +
                                  std::to_string(r.status) + "  Dallas error " +
                                  std::to_string(r.result) + "  " + r.words + "\n"))
        << out;

    out.clear();
    EXPECT_EQ(Run({"--format", "csv"}, r.port, r.type), r.exit);
    const auto rows = ReadCsv(out);
    ASSERT_TRUE(rows && rows->size() == 3) << out;
    for (std::size_t i = 1; i < 3; ++i) {
      const std::vector<std::string>& row = (*rows)[i];
      ASSERT_EQ(row.size(), 9u);
      EXPECT_EQ(row[4], "") << "a value for a failed reading";
      EXPECT_EQ(row[6] + "," + row[7], codes);
    }

    out.clear();
    EXPECT_EQ(Run({"--format", "json"}, r.port, r.type), r.exit);
    for (const std::string& line : Lines(out)) {
      const std::optional<Json> j = JsonReader::Parse(line);
      ASSERT_TRUE(j) << line;
      const auto& m = j->members;
      EXPECT_EQ(m.at("value").kind, Json::Kind::kNull);
      EXPECT_EQ(m.at("status").text + "," + m.at("driver_result").text, codes);
      EXPECT_EQ(m.at("error").text, r.words);
    }
  }
  TMEndSession(holder);
}

// One chip's bare value, for t=$(qx517-log --chip 1 --format value): the number alone, and for
// a failed reading nothing on stdout, the words on stderr and exit 1.
TEST_F(LogRun, OneChipsBareValue) {
  std::vector<std::string> complaints;
  io.complain = [&](const std::string& words) { complaints.push_back(words); };
  EXPECT_EQ(Run({"--chip", "1", "--format", "value"}), 0);
  ASSERT_TRUE(std::regex_match(out, std::regex(R"(-?\d+\.\d\d\n)"))) << out;
  EXPECT_TRUE(AboutTheDemoChip(std::stod(out), false, false)) << out;
  EXPECT_TRUE(complaints.empty());

  out.clear();
  EXPECT_EQ(Run({"--chip", "0", "--format", "value"}, 1), 1);  // the empty net
  EXPECT_EQ(out, "");
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_EQ(complaints[0].rfind("chip 0 (8F0008019D4A2110): RZN error 4, Dallas error 0: ", 0), 0u)
      << complaints[0];
}

// A port another program holds for a moment (the window's reading, a second logger) is waited
// for: the reading then goes through instead of failing.
TEST_F(LogRun, APortHeldForAMomentIsWaitedFor) {
  int32_t holder = TMExtendedStartSession(0, 0, nullptr);
  ASSERT_GT(holder, 0);
  onReading = [&](std::size_t reading) {
    if (reading == 2) TMEndSession(std::exchange(holder, 0));  // after two tries
  };
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(Lines(out).size(), 2u) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  if (holder > 0) TMEndSession(holder);
}

TEST_F(LogRun, ErrorWordsOfTheOtherSteps) {
  const struct {
    int status;
    int32_t result;
    std::string words;
  } rows[] = {
      {46, TMEX_E_SESSION,  // what TMValidSession gives for a failed adapter
       std::string("the adapter failed during the conversion wait: ") +
           tmex::ResultMeaning(TMEX_E_SESSION)},
      {128, TMEX_E_IO,
       std::string("the temperature was read, but ending the session failed: ") +
           tmex::ResultMeaning(TMEX_E_IO)},
      {132, TMEX_E_BUS_SHORT,
       "the chip did not answer: it is not on the net, or its id is wrong, and ending the session "
       "failed: " +
           std::string(tmex::ResultMeaning(TMEX_E_BUS_SHORT))},
      {3, 0, "setting the chip's registration number failed"},  // a fault in TMRom: result 0
      {7, -99, "the reading failed at step 7: unknown result"},
  };
  for (const auto& r : rows) EXPECT_EQ(qx517log::ErrorWords(r.status, r.result), r.words);
}

// A dead, unplugged or silent adapter is named with what to check, whatever step it stopped at:
// the step's words would send the user to the chip.
TEST_F(LogRun, ErrorWordsNameTheAdapterThatFailed) {
  const struct {
    int status;
    int32_t result;
    const char* device;
    std::string words;
  } rows[] = {
      {4, TMEX_E_TIMEOUT, "/dev/ttyUSB0",
       "the adapter on /dev/ttyUSB0 stopped answering or takes no data: unplug it and plug it in "
       "again, and check its cable"},
      {4, TMEX_E_HANGUP, "/dev/ttyUSB0",
       "the adapter on /dev/ttyUSB0 went away (unplugged): plug it in again"},
      {9, TMEX_E_SHORT_REPLY, "", "the adapter stopped answering in the middle of a reply"},
      {2, TMEX_E_NO_ADAPTER, "/dev/ttyS0", "no adapter answers on /dev/ttyS0: check that it is"},
      {1, TMEX_E_OPEN, "/dev/ttyACM1", "/dev/ttyACM1 is not there or could not be opened"},
      {5, TMEX_E_GARBLED, "w1_bus_master2", "the adapter on w1_bus_master2 answered what no"},
      {132, TMEX_E_TIMEOUT, "/dev/ttyUSB3",
       "the adapter on /dev/ttyUSB3 stopped answering or takes no data: unplug it and plug it in "
       "again, and check its cable (and ending the session failed)"},
      // The end of a reading that read its value is no adapter's failure to report.
      {128, TMEX_E_TIMEOUT, "/dev/ttyUSB0",
       "the temperature was read, but ending the session failed: " +
           std::string(tmex::ResultMeaning(TMEX_E_TIMEOUT))},
  };
  for (const auto& r : rows) {
    const std::string words = qx517log::ErrorWords(r.status, r.result, r.device);
    EXPECT_EQ(words.rfind(r.words, 0), 0u) << words;
    EXPECT_EQ(words.find("chip"), std::string::npos) << words;
  }
  EXPECT_EQ(qx517reading::PortDevice(5, 0), "/dev/ttyUSB0");
  EXPECT_EQ(qx517reading::PortDevice(1, 16 + 65536), "/dev/ttyS0");  // 16 bits, as the session
  EXPECT_EQ(qx517reading::PortDevice(6, 3), "w1_bus_master3");
  EXPECT_EQ(qx517reading::PortDevice(0, 0), "");
}

TEST_F(LogRun, StampsCarryTheLocalOffset) {
  const struct {
    const char* tz;
    const char* stamp;
  } rows[] = {
      {"UTC0", "2026-12-24T09:15:02+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-24T10:15:02+01:00"},
      {"<+0530>-5:30", "2026-12-24T14:45:02+05:30"},
      {"EST5", "2026-12-24T04:15:02-05:00"},
  };
  for (const auto& r : rows) {
    ::setenv("TZ", r.tz, 1);
    ::tzset();
    EXPECT_EQ(qx517log::Stamp(kWall), r.stamp) << r.tz;
  }
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  EXPECT_EQ(qx517log::Stamp(kWall - 180 * 86400), "2026-06-27T11:15:02+02:00");  // summer time
}

// Round starts on the fake counter, every round's first reading: on the schedule, back to back
// when the interval is shorter than a round, and after a slow round on the schedule again
// without a burst to catch up.
TEST_F(LogRun, RoundsKeepTheirSchedule) {
  // One reading's length on the fake counter: the wait's reads plus the driver's none.
  EXPECT_EQ(Run({"--count", "1"}), 0);
  const uint32_t d = starts.at(1) - starts.at(0);
  ASSERT_GT(d, 1800u);
  ASSERT_LT(d, 1900u);

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::size_t slowReading;  // this reading takes 20 s longer; 0: none does
    std::vector<uint32_t> roundStarts;
  } rows[] = {
      {"shorter than a round", {"--count", "3", "--every", "1"}, 0, {0, 2 * d, 4 * d}},
      {"on the schedule", {"--count", "3", "--every", "10"}, 0, {0, 10000, 20000}},
      {"after a slow round",
       {"--count", "4", "--every", "10"},
       2,
       {0, 10000, 30000 + 2 * d, 40000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ticks.Advance(1000000 - ticks.Now() % 1000000);  // a fresh start, far from the last
    const uint32_t origin = ticks.Now();
    starts.clear();
    onReading = [&](std::size_t reading) {
      if (r.slowReading != 0 && reading == r.slowReading) ticks.Advance(20000);
    };
    EXPECT_EQ(Run(r.args), 0);
    std::vector<uint32_t> roundStarts;
    for (std::size_t i = 0; i < starts.size(); i += 2) roundStarts.push_back(starts[i] - origin);
    EXPECT_EQ(roundStarts, r.roundStarts);
    EXPECT_EQ(starts.size(), 2 * r.roundStarts.size());
  }
}

TEST_F(LogRun, AStopEndsTheRunAtOnce) {
  // A stop during chip 0's conversion wait: the reading is abandoned, its session ended (the
  // port can be opened again), and the run ends with what it wrote before.
  stopAt = 500;
  EXPECT_EQ(Run({"--count", "0", "--every", "1", "--format", "csv"}), 0);
  EXPECT_EQ(out, qx517log::CsvHeader());
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_LT(ticks.Now(), 1000u) << "the wait went on after the stop";
  const int32_t again = TMExtendedStartSession(0, 0, nullptr);
  EXPECT_GT(again, 0) << "the port is still held";
  TMEndSession(again);

  // A stop while waiting for the next round ends the wait and the run; a failed reading keeps
  // its status.
  stopAt = -1;
  stopInSleep = true;
  out.clear();
  starts.clear();
  sleeps.clear();
  EXPECT_EQ(Run({"--count", "0", "--every", "60"}, 1), 1);
  EXPECT_EQ(Lines(out).size(), 2u);
  EXPECT_EQ(sleeps.size(), 1u);

  // A stop while the output blocks drops that line and ends the run as any stop does.
  stopInSleep = false;
  out.clear();
  starts.clear();
  writesLeft = 1;
  writeFails = qx517log::Written::kStopped;
  EXPECT_EQ(Run({"--count", "3", "--every", "1"}), 0);
  EXPECT_EQ(Lines(out).size(), 1u);
  EXPECT_EQ(starts.size(), 2u);
}

TEST_F(LogRun, OutputThatCannotBeWrittenEndsTheRun) {
  writesLeft = 1;
  EXPECT_EQ(Run({"--count", "3", "--every", "1"}), 1);
  EXPECT_EQ(Lines(out).size(), 1u);
  EXPECT_EQ(starts.size(), 2u) << "readings went on after the output failed";
}

}  // namespace

// ---- --output ----------------------------------------------------------------------------

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogOutputFile : public ::testing::Test {
 protected:
  LogOutputFile() {
    char dirName[] = "/tmp/qx517-output-test.XXXXXX";
    dir = ::mkdtemp(dirName);
    path = dir + "/readings.csv";
  }
  ~LogOutputFile() override { std::filesystem::remove_all(dir); }

  qx517log::OutputFile::Complain Complain() {
    return [this](const std::string& words) { messages.push_back(words); };
  }

  std::string dir;
  std::string path;
  std::vector<std::string> messages;
};

}  // namespace

// The header goes first into an empty file only: a new one, one emptied by copytruncate, and
// not one that has rows already; a renamed, replaced or deleted file is let go for the name.
TEST_F(LogOutputFile, HeaderOnlyInAnEmptyFileAndRowsUnderTheName) {
  {
    std::ofstream(path) << "H\nold\n";
    qx517log::OutputFile f(path, "H\n", Complain());
    ASSERT_EQ(f.Open(), "");
    f.Write("1\n");
    EXPECT_EQ(Slurp(path), "H\nold\n1\n");
    std::filesystem::resize_file(path, 0);  // copytruncate
    f.Write("2\n");
    EXPECT_EQ(Slurp(path), "H\n2\n") << "NUL bytes or no header after the truncation";
    std::filesystem::rename(path, path + ".1");  // renamed, nothing said
    f.Write("3\n");
    std::filesystem::rename(path, path + ".2");
    f.Reopen();  // renamed, and SIGHUP
    f.Write("4\n");
    std::filesystem::remove(path);
    f.Write("5\n");
    std::ofstream(path + ".new") << "H\nx\n";
    std::filesystem::rename(path + ".new", path);  // replaced
    f.Write("6\n");
  }
  EXPECT_EQ(Slurp(path + ".1"), "H\n2\n");
  EXPECT_EQ(Slurp(path + ".2"), "H\n3\n");
  EXPECT_EQ(Slurp(path), "H\nx\n6\n");
  EXPECT_TRUE(messages.empty()) << messages.front();

  qx517log::OutputFile noHeader(dir + "/plain.txt", "", Complain());
  ASSERT_EQ(noHeader.Open(), "");
  noHeader.Write("a\n");
  EXPECT_EQ(Slurp(dir + "/plain.txt"), "a\n");
  EXPECT_EQ(std::filesystem::status(dir + "/plain.txt").permissions() &
                std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

// What cannot get better stops the run before it starts; what can is waited out.
TEST_F(LogOutputFile, RefusedAtTheStart) {
  ::mkfifo((dir + "/fifo").c_str(), 0600);
  const struct {
    std::string path;
    std::string why;
  } rows[] = {
      {dir, std::strerror(EISDIR)},
      {dir + "/none/readings.csv", std::strerror(ENOENT)},
      {dir + "/fifo", std::strerror(ENXIO)},  // no reader: not a file to log into anyway
      {"/dev/null", "not a regular file"},
  };
  for (const auto& r : rows) {
    qx517log::OutputFile f(r.path, "H\n", Complain());
    EXPECT_EQ(f.Open(), r.why) << r.path;
  }
}

// A short write (here at the file size limit, as at a full disk) is cut back off the file; the
// rows are kept in order and written when writing works again, the oldest dropped past the
// bound, with one message as writing starts failing and one as it works again.
TEST_F(LogOutputFile, RowsThatCannotBeWrittenAreKeptInOrder) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  qx517log::OutputFile f(path, "header\n", Complain(), 3);
  ASSERT_EQ(f.Open(), "");
  f.Write("row 1\n");
  rlimit limit = before;
  limit.rlim_cur = 16;  // room for "header\nrow 1\n" and three bytes
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (const char* row : {"row 2\n", "row 3\n", "row 4\n", "row 5\n"}) f.Write(row);
  EXPECT_EQ(Slurp(path), "header\nrow 1\n") << "a torn row";
  EXPECT_EQ(f.Kept(), 3u);
  EXPECT_EQ(f.Dropped(), 1u);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  f.Write("row 6\n");
  EXPECT_EQ(Slurp(path), "header\nrow 1\nrow 3\nrow 4\nrow 5\nrow 6\n");
  EXPECT_EQ(f.Kept(), 0u);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "cannot write to " + path +
                             ": only part of a row could be written (is the disk full?); rows "
                             "are kept (up to 3) and written when it works again");
  EXPECT_EQ(messages[1], "writing to " + path +
                             " works again: 3 rows kept meanwhile written, the 1 oldest dropped");

  // A name that cannot be opened for a while (a directory in its place): the same.
  messages.clear();
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  f.Write("row 7\n");
  f.Write("row 8\n");
  std::filesystem::remove(path);
  f.Write("row 9\n");
  EXPECT_EQ(Slurp(path), "header\nrow 7\nrow 8\nrow 9\n");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "cannot write to " + path + ": " + std::strerror(EISDIR) +
                             "; rows are kept (up to 3) and written when it works again");
}
