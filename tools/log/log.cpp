#include "tools/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/platform.h"
#include "sensor/sensor.h"
#include "tmex/tmex.h"

namespace qx517log {

const char kUsage[] =
    "Usage: qx517-log [--settings FILE] [--every SECONDS] [--count N] [--fahrenheit]\n"
    "                 [--format text|csv|json|value] [--no-header] [--chip 0|1]\n"
    "       qx517-log --help | --version\n"
    "\n"
    "Reads the two thermometers of QX517's settings file, chip 0 then chip 1, and prints one\n"
    "line per reading as soon as it is known: its time, the chip, its id and family, and the\n"
    "temperature, or why the reading failed.\n"
    "\n"
    "  --settings FILE  the settings file (default: /etc/qx517/qx517ini.txt, or when that is\n"
    "                   missing qx517ini.txt in the current directory)\n"
    "  --count N        rounds of both chips (default 1; 0 reads until stopped)\n"
    "  --every SECONDS  from the start of one round to the start of the next (default 60;\n"
    "                   decimals allowed); a round that takes longer starts the next at once\n"
    "  --fahrenheit     degrees Fahrenheit instead of Celsius\n"
    "  --format F       text (default), csv (a header line, then a row per reading), json\n"
    "                   (an object per line) or value (the bare value, as in\n"
    "                   t=$(qx517-log --chip 0 --format value); nothing for a failed reading,\n"
    "                   whose words go to stderr)\n"
    "  --no-header      csv without its header line, for appending to a file that has one\n"
    "  --chip N         chip N of the settings only (0 or 1)\n"
    "  --version        the program's version\n"
    "\n"
    "A reading takes about two seconds. SIGINT or SIGTERM ends the program once the reading\n"
    "under way is written.\n"
    "\n"
    "Exit status: 0 when every reading succeeded, 1 when any failed, 2 for bad arguments or\n"
    "settings (also a port type or port that does not exist).\n";

namespace {

// A whole number of seconds with an optional fraction, as milliseconds rounded half up; a value
// above zero is at least 1 ms. False for anything else, or more than 10^9 seconds.
bool ParseSeconds(const std::string& text, int64_t& ms) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t whole = 0;
  std::size_t wholeDigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++wholeDigits) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > 1000000000) return false;
  }
  int64_t fraction = 0;  // in tenths of a millisecond
  bool nonZeroFraction = false;
  std::size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fractionDigits) {
      if (fractionDigits < 4) fraction = fraction * 10 + (text[i] - '0');
      if (text[i] != '0') nonZeroFraction = true;
    }
  }
  if (i != text.size() || wholeDigits + fractionDigits == 0) return false;
  for (std::size_t d = fractionDigits; d < 4; ++d) fraction *= 10;
  int64_t value = whole * 1000 + (fraction + 5) / 10;
  if (value == 0 && nonZeroFraction) value = 1;
  ms = negative ? -value : value;
  return true;
}

bool ParseCount(const std::string& text, uint64_t& count) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  count = v;
  return true;
}

// Why path cannot be read as a settings file, or empty. Never blocks: a FIFO is refused.
std::string CannotRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? "" : "not a regular file";
}

bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The window's boxes, as lines: the messages up to the one that ends the program (later boxes
// close at once there).
class Messages final : public settings::Reporter {
 public:
  void ShowMessage(const std::string& text) override {
    if (!terminated) lines.push_back(text);
  }
  void Terminate() override { terminated = true; }

  std::vector<std::string> lines;
  bool terminated = false;
};

// The window's error report ends its text with a full stop unless it ends in punctuation.
std::string ReportText(const std::string& message) {
  if (message.empty()) return message;
  return static_cast<unsigned char>(message.back()) > 0x2E ? message + "." : message;
}

const char* StepWords(int step) {
  switch (step) {
    case 1:
      return "the session could not be started";
    case 2:
      return "the adapter could not be set up";
    case 3:
      return "setting the chip's registration number failed";
    case 4:
      return "the chip did not answer: it is not on the net, or its id is wrong";
    case 5:
      return "sending Convert T failed";
    case 8:
      return "sending Read Scratchpad failed";
    case 9:
      return "reading the first temperature byte failed";
    case 10:
      return "reading the second temperature byte failed";
    case 14:
      return "the adapter failed before the conversion";
    case 46:
      return "the adapter failed during the conversion wait";
    case 62:
      return "the adapter failed after the chip was selected again";
    case 78:
      return "the adapter failed between the two temperature bytes";
    default:
      return nullptr;
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Value(double v) { return platform::FormatFixed(v, 5, 2, '.'); }

}  // namespace

std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      options = Options{};
      options.help = arg != "--version";
      options.version = arg == "--version";
      return {};
    }
  }
  Options o;
  bool everyGiven = false;
  bool noHeader = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      return arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                             : "unexpected argument '" + arg + "'";
    }
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool inlineValue = eq != std::string::npos;
    if (name == "--fahrenheit" || name == "--no-header") {
      if (inlineValue) return name + " takes no value";
      (name == "--fahrenheit" ? o.fahrenheit : noHeader) = true;
      continue;
    }
    if (name != "--settings" && name != "--every" && name != "--count" && name != "--format" &&
        name != "--chip") {
      return "unknown option '" + name + "'";
    }
    std::string value;
    if (inlineValue) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return name + " needs a value";
    }
    if (name == "--settings") {
      if (value.empty()) return "--settings needs a file name";
      o.settingsFile = value;
    } else if (name == "--every") {
      if (!ParseSeconds(value, o.everyMs)) {
        return "--every takes a number of seconds, such as 60 or 2.5, not '" + value + "'";
      }
      everyGiven = true;
    } else if (name == "--count") {
      if (!ParseCount(value, o.count)) {
        return "--count takes a whole number of rounds (0 = until stopped), not '" + value + "'";
      }
    } else if (name == "--chip") {
      if (value != "0" && value != "1") return "--chip takes 0 or 1, not '" + value + "'";
      o.chip = value == "1" ? 1 : 0;
    } else if (value == "text") {
      o.format = Format::kText;
    } else if (value == "csv") {
      o.format = Format::kCsv;
    } else if (value == "json") {
      o.format = Format::kJson;
    } else if (value == "value") {
      o.format = Format::kValue;
    } else {
      return "--format takes text, csv, json or value, not '" + value + "'";
    }
  }
  if (!everyGiven) o.everyMs = 60000;
  if (noHeader && o.format != Format::kCsv) return "--no-header goes with --format csv";
  o.header = !noHeader;
  if (o.count != 1 && o.everyMs <= 0) {
    return "--every must be more than 0 seconds when --count is not 1";
  }
  options = o;
  return {};
}

std::vector<std::string> DefaultSettingsFiles() {
  return {"/etc/qx517/qx517ini.txt", "./qx517ini.txt"};
}

bool LoadSettings(const std::string& file, const std::vector<std::string>& defaults,
                  settings::Settings& s, std::vector<std::string>& problems) {
  std::string path = file;
  if (path.empty()) {
    for (const std::string& candidate : defaults) {
      if (!Missing(candidate)) {
        path = candidate;
        break;
      }
    }
    if (path.empty()) {
      std::string names;
      for (std::size_t i = 0; i < defaults.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == defaults.size() ? " nor " : ", ") + defaults[i];
      }
      problems.push_back("no settings file: neither " + names +
                         " exists; name one with --settings FILE");
      return false;
    }
  }
  const std::string why = CannotRead(path);
  if (!why.empty()) {
    problems.push_back("cannot read the settings file " + path + ": " + why);
    return false;
  }
  Messages messages;
  try {
    settings::Read(path, s, messages);
  } catch (const std::exception& e) {
    // The window reads on with the bytes before the bad pair; a log of a chip that is not
    // there would be no use.
    if (!messages.terminated) messages.lines.push_back(ReportText(e.what()));
  }
  for (const std::string& line : messages.lines) problems.push_back(path + ": " + line);
  return problems.empty();
}

std::string ErrorWords(int status, int32_t driverResult) {
  std::string words;
  if (status == 128) {
    words = "the temperature was read, but ending the session failed";
  } else if (const char* step = StepWords(status % 128)) {
    words = step;
    if (status > 128) words += ", and ending the session failed";
  } else {
    words = "the reading failed at step " + std::to_string(status);
  }
  if (driverResult != 0) words += std::string(": ") + tmex::ResultMeaning(driverResult);
  // A port held elsewhere starts a session of 0, on which the set-up then fails.
  if (status == 2 && driverResult == TMEX_E_SESSION) {
    words += " (the port is held by another program or session)";
  }
  return words;
}

Reading ReadChip(const settings::Settings& s, int chip, bool fahrenheit, const TickSource& ticks,
                 std::time_t time) {
  Reading r;
  r.time = time;
  r.chip = chip;
  r.rom = s.ChipRom[chip == 0 ? 0 : 1];
  uint8_t sessionStatus = 0;
  int32_t session = 0;
  uint8_t msb = 0;
  uint8_t lsb = 0;
  SensorStatus status = 0;
  DriverResult driverResult = 0;
  bool established = false;
  try {
    DMLEstablishSession(s.PortNum, s.PortType, sessionStatus, session);
    established = true;
    if (sessionStatus != 0) {
      r.status = sessionStatus;
      r.driverResult = session;
      r.error = ErrorWords(r.status, r.driverResult);
      return r;
    }
    DMLReadTture(msb, lsb, status, driverResult, session, r.rom, ticks);
  } catch (const std::exception& e) {
    // The sensor unit ended the session before the fault came out.
    r.status = established ? status : 2;
    r.driverResult = driverResult;
    r.error = std::string("driver fault: ") + e.what();
    return r;
  }
  r.status = status;
  r.driverResult = driverResult;
  if (status != 0) {
    r.error = ErrorWords(status, driverResult);
    return r;
  }
  double celsius = 0.0;
  if (!ToCelsius(r.rom, msb, lsb, celsius)) {
    r.error = "no decoder for " + FamilyName(r.rom[0]);
    return r;
  }
  r.ok = true;
  r.value = fahrenheit ? CelsiusToFahrenheit(static_cast<float>(celsius)) : celsius;
  return r;
}

std::string Stamp(std::time_t t) {
  std::tm local{};
  char buf[40];
  if (::localtime_r(&t, &local) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) {
    return std::to_string(static_cast<long long>(t));
  }
  std::string s = buf;  // ...+0100: the offset wants its colon
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::string CsvHeader() { return "time,chip,id,family,value,unit,status,driver_result\n"; }

std::string Line(Format format, const Reading& r, bool fahrenheit) {
  const std::string time = Stamp(r.time);
  const std::string chip = std::to_string(r.chip);
  const std::string id = SettingsHex(r.rom);
  const std::string family = FamilyName(r.rom[0]);
  const std::string status = std::to_string(r.status);
  const std::string result = std::to_string(r.driverResult);
  const char* unit = fahrenheit ? "F" : "C";
  switch (format) {
    case Format::kValue:
      return r.ok ? Value(r.value) + "\n" : "";
    case Format::kCsv:
      return CsvField(time) + "," + chip + "," + id + "," + CsvField(family) + "," +
             (r.ok ? Value(r.value) : "") + "," + unit + "," + status + "," + result + "\n";
    case Format::kJson:
      return "{\"time\":" + JsonString(time) + ",\"chip\":" + chip + ",\"id\":" + JsonString(id) +
             ",\"family\":" + JsonString(family) +
             ",\"value\":" + (r.ok ? Value(r.value) : "null") + ",\"unit\":\"" + unit +
             "\",\"status\":" + status + ",\"driver_result\":" + result +
             ",\"error\":" + (r.ok ? "null" : JsonString(r.error)) + "}\n";
    case Format::kText:
      break;
  }
  std::string line = time + "  " + chip + "  " + id + "  " + family + "  ";
  if (r.ok) return line + Value(r.value) + " \u00B0" + unit + "\n";
  return line + "failed  RZN error " + status + "  Dallas error " + result + "  " + r.error + "\n";
}

namespace {

// A port another program holds (the window, or a second logger started by cron) is waited for a
// little longer than a reading takes before the reading counts as failed.
constexpr int64_t kBusyWaitMs = 5000;
constexpr int64_t kBusyRetryMs = 250;

bool PortBusy(const Reading& r) { return r.status == 2 && r.driverResult == TMEX_E_SESSION; }

}  // namespace

int Run(const Options& options, const settings::Settings& s, const Services& io) {
  if (options.format == Format::kCsv && options.header && !io.write(CsvHeader())) {
    return kExitFailed;
  }
  bool failed = false;
  // A type or port that does not exist is the settings' fault, not a failed reading: exit 2,
  // after the line that says so.
  bool badSettings = false;
  const auto exitStatus = [&] {
    return badSettings ? kExitSettings : failed ? kExitFailed : kExitRead;
  };
  const int64_t start = io.nowMs();
  int64_t slot = 0;  // the round's place on the schedule start + slot * everyMs
  for (uint64_t round = 0; options.count == 0 || round < options.count; ++round) {
    if (io.stopRequested()) break;
    if (round > 0) {
      ++slot;
      const int64_t due = start + slot * options.everyMs;
      int64_t now = io.nowMs();
      if (now >= due) {
        // Late: this round starts at once and takes the place it falls in, so the schedule
        // keeps its phase and a slow spell is not followed by a burst of rounds.
        slot = (now - start) / options.everyMs;
      }
      for (; now < due; now = io.nowMs()) {
        if (!io.sleepMs(due - now)) return exitStatus();
      }
    }
    for (int chip = 0; chip < 2; ++chip) {
      if (options.chip >= 0 && chip != options.chip) continue;
      Reading r = ReadChip(s, chip, options.fahrenheit, io.conversionTicks, io.wallNow());
      for (int64_t waited = 0; PortBusy(r) && waited < kBusyWaitMs; waited += kBusyRetryMs) {
        if (!io.sleepMs(kBusyRetryMs)) return exitStatus();
        r = ReadChip(s, chip, options.fahrenheit, io.conversionTicks, io.wallNow());
      }
      failed = failed || !r.ok;
      badSettings = badSettings || (r.status == 1 && (r.driverResult == TMEX_E_PORT_TYPE ||
                                                      r.driverResult == TMEX_E_PORT_NUM));
      if (!io.write(Line(options.format, r, options.fahrenheit))) return kExitFailed;
      if (options.format == Format::kValue && !r.ok && io.complain) {
        io.complain("chip " + std::to_string(chip) + " (" + SettingsHex(r.rom) + "): RZN error " +
                    std::to_string(r.status) + ", Dallas error " + std::to_string(r.driverResult) +
                    ": " + r.error);
      }
      if (io.stopRequested()) return exitStatus();
    }
    if (badSettings) break;  // the next round would fail the same way
  }
  return exitStatus();
}

}  // namespace qx517log
