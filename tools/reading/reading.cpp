#include "tools/reading/reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/platform.h"
#include "tmex/serial/serial.h"
#include "tmex/tmex.h"

namespace qx517reading {

namespace {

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
    case kRznSessionStart:
      return "the session could not be started";
    case kRznSetup:
      return "the adapter could not be set up";
    case kRznRom:
      return "setting the chip's registration number failed";
    case kRznAccess:
      return "the chip did not answer: it is not on the net, or its id is wrong";
    case kRznConvert:
      return "sending Convert T failed";
    case kRznReadScratchpad:
      return "sending Read Scratchpad failed";
    case kRznByte0:
      return "reading the first temperature byte failed";
    case kRznByte1:
      return "reading the second temperature byte failed";
    case kRznInvalidBeforeConvert:
      return "the adapter failed before the conversion";
    case kRznInvalidAfterWait:
      return "the adapter failed during the conversion wait";
    case kRznInvalidAfterSelect:
      return "the adapter failed after the chip was selected again";
    case kRznInvalidBetweenBytes:
      return "the adapter failed between the two temperature bytes";
    default:
      return nullptr;
  }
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

// A port another program holds (the window, or a second logger) is waited for a little longer
// than a reading takes before the reading counts as failed: by the driver, which starts the
// session as the holder lets the port go, half a second at a time so that a stop is seen in
// between (and by trying again where the driver cannot wait).
constexpr int64_t kBusyWaitMs = 5000;
constexpr int64_t kBusyStepMs = 500;

bool PortBusy(const Reading& r) {
  return r.status == kRznSetup && r.driverResult == TMEX_E_SESSION;
}

}  // namespace

std::vector<std::string> DefaultSettingsFiles() {
  return {"/etc/qx517/qx517ini.txt", "./qx517ini.txt"};
}

bool LoadSettings(const std::string& file, const std::vector<std::string>& defaults,
                  settings::ToolSettings& s, std::vector<std::string>& problems,
                  bool chipsRequired) {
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
    settings::ReadForTools(path, s, messages, chipsRequired);
  } catch (const std::exception& e) {
    // The window reads on with the bytes before the bad pair; a log of a chip that is not
    // there would be no use.
    if (!messages.terminated) messages.lines.push_back(ReportText(e.what()));
  }
  for (const std::string& line : messages.lines) problems.push_back(path + ": " + line);
  return problems.empty();
}

std::string PortDevice(int32_t type, int32_t port) {
  // As the session start sees them: 16 bits each.
  const auto t = static_cast<int16_t>(type);
  const auto p = static_cast<int16_t>(port);
  if (t == 1 || t == 5) return tmex::serial::PortPath(p);
  if (t == 6 && p >= 0) return "w1_bus_master" + std::to_string(p);
  return "";
}

std::string AdapterWords(int32_t driverResult, const std::string& device) {
  const std::string adapter = device.empty() ? "the adapter" : "the adapter on " + device;
  switch (driverResult) {
    case TMEX_E_OPEN:
      return (device.empty() ? std::string("the adapter's device") : device) +
             " is not there or could not be opened: is the adapter plugged in, and is the port "
             "number right?";
    case TMEX_E_NO_ADAPTER:
      return "no adapter answers on " + (device.empty() ? std::string("the port") : device) +
             ": check that it is plugged in, its cable, the port number, and the port type (1 "
             "for a passive adapter, 5 for a DS2480B)";
    case TMEX_E_TIMEOUT:
      return adapter +
             " stopped answering or takes no data: unplug it and plug it in again, and check "
             "its cable";
    case TMEX_E_SHORT_REPLY:
      return adapter +
             " stopped answering in the middle of a reply: check its cable and plug, then unplug "
             "it and plug it in again";
    case TMEX_E_GARBLED:
      return adapter +
             " answered what no adapter of its type would: check the port type (1 for a passive "
             "adapter, 5 for a DS2480B), that no other device or program uses the port, and "
             "the cable";
    case TMEX_E_HANGUP:
      return adapter + " went away (unplugged): plug it in again";
    case TMEX_E_IO:
      return "reading or writing " + adapter + " failed: unplug it and plug it in again";
    default:
      return "";
  }
}

std::string ErrorWords(int status, int32_t driverResult, const std::string& device) {
  std::string words;
  if (status != kRznEndFailed) {
    if (const std::string adapter = AdapterWords(driverResult, device); !adapter.empty()) {
      return status > kRznEndFailed ? adapter + " (and ending the session failed)" : adapter;
    }
  }
  if (status == kRznEndFailed) {
    words = "the temperature was read, but ending the session failed";
  } else if (const char* step = StepWords(status % kRznEndFailed)) {
    words = step;
    if (status > kRznEndFailed) words += ", and ending the session failed";
  } else {
    words = "the reading failed at step " + std::to_string(status);
  }
  if (driverResult != 0) words += std::string(": ") + tmex::ResultMeaning(driverResult);
  // A port held elsewhere starts a session of 0, on which the set-up then fails.
  if (status == kRznSetup && driverResult == TMEX_E_SESSION) {
    words += " (the port is held by another program or session)";
  }
  return words;
}

Reading ReadChip(const settings::ToolSettings& s, const settings::Chip& chip, bool fahrenheit,
                 const TickSource& ticks, std::time_t time, const WaitPause& pause,
                 int32_t busyWaitMs) {
  Reading r;
  r.time = time;
  r.chip = chip.key;
  r.name = chip.name;
  r.rom = chip.rom;
  uint8_t sessionStatus = 0;
  int32_t session = 0;
  uint8_t msb = 0;
  uint8_t lsb = 0;
  SensorStatus status = 0;
  DriverResult driverResult = 0;
  bool established = false;
  try {
    DMLEstablishSession(s.PortNum, s.PortType, sessionStatus, session, busyWaitMs);
    established = true;
    if (sessionStatus != 0) {
      r.status = sessionStatus;
      r.driverResult = session;
      r.error = ErrorWords(r.status, r.driverResult, PortDevice(s.PortType, s.PortNum));
      return r;
    }
    DMLReadTture(msb, lsb, status, driverResult, session, r.rom, ticks, pause);
  } catch (const std::exception& e) {
    // The sensor unit ended the session before the fault came out.
    r.status = established ? status : SensorStatus{kRznSetup};
    r.driverResult = driverResult;
    r.error = std::string("driver fault: ") + e.what();
    return r;
  }
  r.status = status;
  r.driverResult = driverResult;
  if (status != 0) {
    r.error = ErrorWords(status, driverResult, PortDevice(s.PortType, s.PortNum));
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

bool ReadChipWhenFree(const settings::ToolSettings& s, const settings::Chip& chip, bool fahrenheit,
                      const TickSource& ticks, const std::function<std::time_t()>& wallNow,
                      const std::function<bool(int64_t ms)>& sleepMs, Reading& r) {
  // Not a std::exception: it passes the reading's handling of driver faults, which ends the
  // session first.
  struct Stopped {};
  const WaitPause pause = [&](uint32_t ms) {
    if (!sleepMs(ms)) throw Stopped{};
  };
  try {
    auto tried = std::chrono::steady_clock::now();
    r = ReadChip(s, chip, fahrenheit, ticks, wallNow(), pause, kBusyStepMs);
    for (int64_t waited = kBusyStepMs; PortBusy(r) && waited < kBusyWaitMs; waited += kBusyStepMs) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - tried)
                            .count();
      if (!sleepMs(std::max<int64_t>(0, kBusyStepMs - took))) return false;
      tried = std::chrono::steady_clock::now();
      r = ReadChip(s, chip, fahrenheit, ticks, wallNow(), pause, kBusyStepMs);
    }
  } catch (const Stopped&) {
    return false;
  }
  return true;
}

bool FindThermometers(const settings::ToolSettings& s, std::vector<RomId>& found, int32_t& result,
                      std::string& why) {
  constexpr std::size_t kMaxChips = 1000;  // a search that never ends is a fault, not a big net
  found.clear();
  result = TMExtendedStartSession(static_cast<int16_t>(s.PortNum), static_cast<int16_t>(s.PortType),
                                  nullptr);
  if (result <= 0) {
    why = "the session could not be started: " +
          std::string(tmex::ResultMeaning(result == 0 ? TMEX_E_SESSION : result));
    if (result == 0) result = TMEX_E_SESSION;
    return false;
  }
  const int32_t session = result;
  result = TMSetup(session);
  std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
  if (result != 1) {
    why = "the adapter could not be set up: " + std::string(tmex::ResultMeaning(result));
  } else {
    std::size_t seen = 0;
    for (result = TMFirst(session, state.data()); result == 1 && seen++ < kMaxChips;
         result = TMNext(session, state.data())) {
      int16_t words[8] = {};
      if ((result = TMGetRom(session, state.data(), words)) != 1) break;
      RomId rom{};
      for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(words[i]);
      if (IsThermometer(rom[0]) && tmex::Crc8(rom.data(), 7) == rom[7]) found.push_back(rom);
    }
    if (result < 0) why = "the search failed: " + std::string(tmex::ResultMeaning(result));
    if (result == 1) {
      why =
          "the search did not end after " + std::to_string(kMaxChips) + " chips: check the wiring";
    }
  }
  TMEndSession(session);
  return result == 0;
}

std::vector<settings::Chip> WithThermometersFound(const settings::ToolSettings& s,
                                                  const std::vector<RomId>& found) {
  std::vector<settings::Chip> chips = s.chips;
  int next = chips.empty() ? 0 : chips.back().key + 1;
  for (const RomId& rom : found) {
    const auto listed = [&](const settings::Chip& c) { return c.rom == rom; };
    if (std::any_of(s.chips.begin(), s.chips.end(), listed)) continue;
    settings::Chip chip;
    chip.key = next++;
    chip.keyText = std::to_string(chip.key);
    chip.rom = rom;
    chips.push_back(chip);
  }
  return chips;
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

std::string CsvHeader() { return std::string(kCsvColumns) + "\n"; }

std::string FormatValue(double v) { return platform::FormatFixed(v, 5, 2, '.'); }

std::string CsvRow(const Reading& r, bool fahrenheit) {
  return CsvField(Stamp(r.time)) + "," + std::to_string(r.chip) + "," + SettingsHex(r.rom) + "," +
         CsvField(FamilyName(r.rom[0])) + "," + (r.ok ? FormatValue(r.value) : "") + "," +
         (fahrenheit ? "F" : "C") + "," + std::to_string(r.status) + "," +
         std::to_string(r.driverResult) + "," + CsvField(r.name) + "\n";
}

}  // namespace qx517reading
