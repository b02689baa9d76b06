#include "tools/log/log.h"

#include <cstdint>
#include <cstdio>

#include "sensor/sensor.h"
#include "tmex/tmex.h"

namespace qx517log {

using qx517reading::CsvRow;
using qx517reading::FormatValue;
using qx517reading::ReadChipWhenFree;

const char kUsage[] =
    "Usage: qx517-log [--settings FILE] [--every SECONDS] [--count N] [--fahrenheit]\n"
    "                 [--format text|csv|json|value] [--no-header] [--chip N | --all]\n"
    "                 [--output FILE]\n"
    "       qx517-log --help | --version\n"
    "\n"
    "Reads the thermometers of QX517's settings file, every chip of its [chips] in key order\n"
    "(0, 1, 2, ...), and prints one line per reading as soon as it is known: its time, the\n"
    "chip, its id and family, its name from [names] (0=cellar), and the temperature, or why\n"
    "the reading failed.\n"
    "\n"
    "  --settings FILE  the settings file (default: /etc/qx517/qx517ini.txt, or when that is\n"
    "                   missing qx517ini.txt in the current directory)\n"
    "  --count N        rounds of the chips (default 1; 0 reads until stopped)\n"
    "  --every SECONDS  from the start of one round to the start of the next (default 60;\n"
    "                   1 to 86400, decimals allowed); a round that takes longer starts the\n"
    "                   next at once\n"
    "  --fahrenheit     degrees Fahrenheit instead of Celsius\n"
    "  --format F       text (default), csv (a header line, then a row per reading), json\n"
    "                   (an object per line) or value (the bare value, as in\n"
    "                   t=$(qx517-log --chip 0 --format value); nothing for a failed reading,\n"
    "                   whose words go to stderr)\n"
    "  --no-header      csv without its header line, for appending to a file that has one\n"
    "  --output FILE    append the lines to FILE (created 0644 less the umask), the CSV\n"
    "                   header only while it is empty; made for logrotate (copytruncate, or\n"
    "                   create with SIGHUP) and for a disk that fills up: rows that cannot be\n"
    "                   written are kept and written when it works again\n"
    "  --chip N         the chip of key N in [chips] only\n"
    "  --all            every thermometer a search finds on the adapter at the start, those\n"
    "                   the settings list by their keys and names, the others numbered on\n"
    "  --version        the program's version\n"
    "\n"
    "A reading takes about two seconds. SIGINT or SIGTERM ends the program at once; a reading\n"
    "under way, or a line the output does not take, is dropped. SIGHUP opens the --output file\n"
    "again by its name; without --output it ends the program as SIGTERM does.\n"
    "\n"
    "Exit status: 0 when every reading succeeded (also when a signal ended the program), 1\n"
    "when any failed or standard output could not be written, 2 for bad arguments or settings\n"
    "(also a port type or port that does not exist, or an --output file that cannot be used).\n";

namespace {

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

}  // namespace

std::string ParseArguments(const std::vector<std::string>& args, Options& options) {
  static constexpr qx517reading::OptionSpec kOptions[] = {
      {"--settings", true},    {"--every", true},      {"--count", true},
      {"--format", true},      {"--chip", true},       {"--output", true},
      {"--fahrenheit", false}, {"--no-header", false}, {"--all", false}};
  qx517reading::CommandLine line;
  if (std::string p = qx517reading::ParseCommandLine(args, kOptions, line); !p.empty()) return p;
  if (line.help || line.version) {
    options = Options{};
    options.help = line.help;
    options.version = line.version;
    return {};
  }
  if (!line.operands.empty()) return "unexpected argument '" + line.operands.front() + "'";
  Options o;
  bool noHeader = false;
  for (const auto& [name, value] : line.options) {
    std::string problem;
    if (name == "--fahrenheit") {
      o.fahrenheit = true;
    } else if (name == "--no-header") {
      noHeader = true;
    } else if (name == "--all") {
      o.all = true;
    } else if (name == "--settings") {
      if (value.empty()) return "--settings needs a file name";
      o.settingsFile = value;
    } else if (name == "--output") {
      if (value.empty()) return "--output needs a file name";
      o.output = value;
    } else if (name == "--every") {
      problem = qx517reading::ParseEvery(value, o.everyMs);
    } else if (name == "--count") {
      int64_t count = 0;
      problem = qx517reading::ParseWhole(name, "a whole number of rounds (0 = until stopped)",
                                         value, 0, INT32_MAX, count);
      o.count = static_cast<uint64_t>(count);
    } else if (name == "--chip") {
      int64_t chip = 0;
      problem = qx517reading::ParseWhole(name, "a key of the settings' [chips], such as 0 or 1",
                                         value, 0, 9999, chip);
      o.chip = static_cast<int>(chip);
    } else if (value == "text") {
      o.format = Format::kText;
    } else if (value == "csv") {
      o.format = Format::kCsv;
    } else if (value == "json") {
      o.format = Format::kJson;
    } else if (value == "value") {
      o.format = Format::kValue;
    } else {
      problem = qx517reading::Refusal(name, "text, csv, json or value", value);
    }
    if (!problem.empty()) return problem;
  }
  if (noHeader && o.format != Format::kCsv) return "--no-header goes with --format csv";
  if (o.all && o.chip >= 0) return "--chip reads one chip, --all every one: not both";
  o.header = !noHeader;
  options = o;
  return {};
}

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
      return r.ok ? FormatValue(r.value) + "\n" : "";
    case Format::kCsv:
      return CsvRow(r, fahrenheit);
    case Format::kJson:
      return "{\"time\":" + JsonString(time) + ",\"chip\":" + chip + ",\"id\":" + JsonString(id) +
             ",\"family\":" + JsonString(family) +
             ",\"name\":" + (r.name.empty() ? "null" : JsonString(r.name)) +
             ",\"value\":" + (r.ok ? FormatValue(r.value) : "null") + ",\"unit\":\"" + unit +
             "\",\"status\":" + status + ",\"driver_result\":" + result +
             ",\"error\":" + (r.ok ? "null" : JsonString(r.error)) + "}\n";
    case Format::kText:
      break;
  }
  std::string line = time + "  " + chip + "  " + id + "  " + family + "  ";
  if (!r.name.empty()) line += r.name + "  ";
  if (r.ok) return line + FormatValue(r.value) + " \u00B0" + unit + "\n";
  return line + "failed  RZN error " + status + "  Dallas error " + result + "  " + r.error + "\n";
}

int Run(const Options& options, const settings::ToolSettings& s, const Services& io) {
  const auto say = [&](const std::string& words) {
    if (io.complain) io.complain(words);
  };
  std::vector<settings::Chip> chips;
  if (options.all) {
    std::vector<RomId> found;
    int32_t result = 0;
    std::string why;
    if (!qx517reading::FindThermometers(s, found, result, why)) {
      say("cannot find the thermometers on the adapter: " + why);
      return result == TMEX_E_PORT_TYPE || result == TMEX_E_PORT_NUM ? kExitSettings : kExitFailed;
    }
    chips = qx517reading::WithThermometersFound(s, found);
    if (chips.empty()) {
      say("no thermometer on the adapter, and none in the settings");
      return kExitFailed;
    }
  } else if (options.chip >= 0) {
    for (const settings::Chip& c : s.chips) {
      if (c.key == options.chip) chips.push_back(c);
    }
    if (chips.empty()) {
      std::string keys;
      for (const settings::Chip& c : s.chips) keys += (keys.empty() ? "" : ", ") + c.keyText;
      say("--chip " + std::to_string(options.chip) + ": the settings have no such chip (their " +
          "[chips] are " + keys + ")");
      return kExitSettings;
    }
  } else {
    chips = s.chips;
  }
  if (options.format == Format::kCsv && options.header && options.output.empty()) {
    const Written w = io.write(CsvHeader());
    if (w != Written::kYes) return w == Written::kStopped ? kExitRead : kExitFailed;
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
    for (const settings::Chip& chip : chips) {
      Reading r;
      if (!ReadChipWhenFree(s, chip, options.fahrenheit, io.conversionTicks, io.wallNow, io.sleepMs,
                            r)) {
        return exitStatus();
      }
      failed = failed || !r.ok;
      badSettings = badSettings ||
                    (r.status == kRznSessionStart &&
                     (r.driverResult == TMEX_E_PORT_TYPE || r.driverResult == TMEX_E_PORT_NUM));
      const Written w = io.write(Line(options.format, r, options.fahrenheit));
      if (w == Written::kFailed) return kExitFailed;
      if (w == Written::kStopped) return exitStatus();
      if (options.format == Format::kValue && !r.ok) {
        say("chip " + std::to_string(r.chip) + " (" + SettingsHex(r.rom) + "): RZN error " +
            std::to_string(r.status) + ", Dallas error " + std::to_string(r.driverResult) + ": " +
            r.error);
      }
      if (io.stopRequested()) return exitStatus();
    }
    if (badSettings) break;  // the next round would fail the same way
  }
  return exitStatus();
}

}  // namespace qx517log
