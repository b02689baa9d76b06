// What the companion programs share: one command-line parser with its number rules, where the
// settings are found and their checks as lines for a terminal, one reading of a chip as
// qx517-log prints it, what a failed reading means in words, and qx517-log's CSV rows. No Qt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sensor/sensor.h"
#include "settings/settings.h"

namespace qx517reading {

// Where the settings are read when --settings is not given, in order: the file the installed
// QX517 reads, then qx517ini.txt in the current directory.
std::vector<std::string> DefaultSettingsFiles();

// Reads the settings with the tools' checks (every chip of [chips], the window's checks of
// each): file when given, else the first of defaults that exists. Returns true, or false with
// the lines for stderr in problems: the messages the window would show before it ends (and an
// id's bad pair, which the window reports and reads on with), or why no file could be read.
// chipsRequired false lets [chips] be empty (the chips are then found on the adapter).
bool LoadSettings(const std::string& file, const std::vector<std::string>& defaults,
                  settings::ToolSettings& s, std::vector<std::string>& problems,
                  bool chipsRequired = true);

// One reading, as it is printed.
struct Reading {
  std::time_t time = 0;  // when it began
  int chip = 0;          // its key in [chips]
  std::string name;      // from [names]; "" when it has none
  std::array<uint8_t, 8> rom{};
  bool ok = false;
  double value = 0.0;  // in the unit asked for, when ok
  int status = 0;      // the RZN status: 0, or the step that failed
  int32_t driverResult = 0;
  std::string error;  // what went wrong, in words, when not ok
};

// chip on the adapter of s, through one session, as the window reads it; time stamps it. The
// conversion wait polls ticks, sleeping through pause when given one. A port another process
// holds is waited for up to busyWaitMs (where the driver can).
Reading ReadChip(const settings::ToolSettings& s, const settings::Chip& chip, bool fahrenheit,
                 const TickSource& ticks, std::time_t time, const WaitPause& pause = {},
                 int32_t busyWaitMs = 0);

// The same, waiting for a port another program holds (the window's reading, another logger) a
// little longer than a reading takes, before the reading counts as failed; the driver starts the
// session as the holder lets the port go, and a program waiting already goes first. The conversion
// wait sleeps through sleepMs, a few times a reading. False, with r undefined, when sleepMs reports
// a stop first: a reading under way is then abandoned and its session ended.
bool ReadChipWhenFree(const settings::ToolSettings& s, const settings::Chip& chip, bool fahrenheit,
                      const TickSource& ticks, const std::function<std::time_t()>& wallNow,
                      const std::function<bool(int64_t ms)>& sleepMs, Reading& r);

// The thermometers (with a valid number) on the adapter of s, as a search finds them: true with
// found in the order of the search, or false with the driver result of the step that failed
// (the session's start, the set-up, the search) and why, in words.
bool FindThermometers(const settings::ToolSettings& s, std::vector<RomId>& found, int32_t& result,
                      std::string& why);

// The chips a round reads: those of s, in key order, and with all the thermometers found that s
// does not list, numbered on from its highest key (or from 0), in the order found.
std::vector<settings::Chip> WithThermometersFound(const settings::ToolSettings& s,
                                                  const std::vector<RomId>& found);

// What a failed reading's status and driver result mean. Where the result says the adapter
// failed (AdapterWords), the words are the adapter's, naming device when given, and not the
// step's, which would send the user to the chip.
std::string ErrorWords(int status, int32_t driverResult, const std::string& device = "");

// When driverResult says the adapter failed, not a chip or the bus: its device is not there, it
// did not answer at set-up, stopped answering or takes no data, answered in part or garbage,
// went away (unplugged), or its device file failed. What failed, naming device ("the adapter"
// when empty), and what to check; "" for every other result.
std::string AdapterWords(int32_t driverResult, const std::string& device);

// The device of a port of a type, for messages: "/dev/ttyUSB0" for types 1 and 5,
// "w1_bus_master3" for type 6; "" when there is no such port or device.
std::string PortDevice(int32_t type, int32_t port);

// ---- The command line, alike in every tool ----

// An option a tool takes: "--name", with a value or without.
struct OptionSpec {
  const char* name;
  bool takesValue;
};

struct CommandLine {
  bool help = false;                                         // --help or -h
  bool version = false;                                      // --version
  std::vector<std::pair<std::string, std::string>> options;  // in order; "" for a flag
  std::vector<std::string> operands;
};

// Splits args (those after the program's name) by known. --help, -h or --version anywhere
// before "--" wins over anything wrong, and nothing else is looked at. An option's value
// follows its "=" or is the next argument, whatever that starts with. "--" ends the options;
// "-" and negative numbers ("-1") are operands, any other argument starting with "-" an
// unknown option. Returns "" or what is wrong in one line; line is set only on success.
std::string ParseCommandLine(const std::vector<std::string>& args,
                             std::span<const OptionSpec> known, CommandLine& line);

// What an option or operand takes, and what the user gave: "WHAT takes TAKES, not 'TEXT'", the
// one form of every refused value.
std::string Refusal(const std::string& what, const std::string& takes, const std::string& text);

// A whole number as the settings file writes them (decimal with an optional sign, or
// hexadecimal after "$", "x" or "0x"), from min to max. "" or Refusal(what, takes, text).
std::string ParseWhole(const std::string& what, const std::string& takes, const std::string& text,
                       int64_t min, int64_t max, int64_t& value);

// A whole number of seconds with an optional fraction, as milliseconds rounded half up; a value
// above zero is at least 1 ms. False for anything else, or more than 10^9 seconds.
bool ParseSeconds(const std::string& text, int64_t& ms);

// --every of qx517-log and qx517-chart: from one second (a reading alone takes about two, so
// anything shorter is back to back) to a day, decimals allowed.
constexpr int64_t kMinEveryMs = 1000;
constexpr int64_t kMaxEveryMs = 86400000;
std::string ParseEvery(const std::string& text, int64_t& ms);

// ISO 8601 to the second with the local offset: 2026-12-24T10:15:02+01:00.
std::string Stamp(std::time_t t);

// Two decimals and a decimal point whatever the locale.
std::string FormatValue(double v);

// qx517-log's CSV: the header, without and with its line end, and a reading's row, with its
// line end. The chip's name is the last column; logs written before it came have none.
inline constexpr char kCsvColumns[] = "time,chip,id,family,value,unit,status,driver_result,name";
std::string CsvHeader();
std::string CsvRow(const Reading& r, bool fahrenheit);

}  // namespace qx517reading
