// qx517-scan TYPE PORT: lists the 1-Wire chips on an adapter port in the form the settings file
// takes; with --settings, writes a whole settings file naming two of them. Talks to the adapter
// only through the driver API of tmex/tmex.h.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tmex/onewire/thermometers.h"
#include "tmex/tmex.h"
#include "tools/reading/reading.h"
#include "tools/scan/report.h"

namespace {

constexpr int kExitRan = 0;
constexpr int kExitPort = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTooFew = 3;
constexpr std::size_t kMaxChips = 1000;  // a search that never ends is a fault, not a big net

const char kUsage[] =
    "Usage: qx517-scan TYPE PORT\n"
    "       qx517-scan --settings TYPE PORT\n"
    "       qx517-scan --ports [--probe]\n"
    "       qx517-scan --help | --version\n"
    "\n"
    "Lists every 1-Wire chip on one adapter port, one a line: its registration number as the\n"
    "16 hex digits the settings file qx517ini.txt takes (CRC first, family code last), the\n"
    "chip family, and whether QX517 can read it (DS1820 and DS18B20 only), then for a\n"
    "thermometer how it is powered (external, parasite, or power unknown), and for a DS18B20\n"
    "its resolution (9 to 12 bits). A number whose CRC does not match is marked \"bad CRC\".\n"
    "\n"
    "With --ports, lists the adapter ports there are now, to find which port an adapter is:\n"
    "serial devices by port number (with their /dev/serial/by-id names, which stay with the\n"
    "adapter when ttyUSB numbers change) and the kernel's bus masters. With --probe, also what\n"
    "answers on each: a DS2480B, a passive adapter, nothing, or the port is busy; and how many\n"
    "chips the kernel lists on each bus master. Probing sends a reset on each serial port and\n"
    "puts its settings back afterwards; the system console and terminals a login or session\n"
    "runs on are listed as not probed.\n"
    "\n"
    "With --settings, prints a complete settings file for that port instead, naming every\n"
    "readable thermometer found (chips 0 and 1 are QX517's window's; qx517-log and qx517-chart\n"
    "read them all) with a [names] section to fill in, and says on stderr which chips it left\n"
    "out. To set up the installed program:\n"
    "  s=$(qx517-scan --settings 5 0) && echo \"$s\" | sudo tee /etc/qx517/qx517ini.txt\n"
    "\n"
    "  TYPE  the port type, as in the settings file: 0 simulated nets, 1 passive serial\n"
    "        adapters (a UART wired to the bus), 5 DS2480B serial adapters, 6 Linux kernel\n"
    "        1-Wire bus masters\n"
    "  PORT  the port number: for types 1 and 5, 0-15 /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15\n"
    "        and 32-47 /dev/ttyACM0-15; for type 6, N for w1_bus_masterN\n"
    "TYPE and PORT are decimal, or hexadecimal with $, x or 0x, as in the settings file; after\n"
    "--, what follows is TYPE and PORT even where it starts with a -.\n"
    "\n"
    "Exit status: 0 when the search ran (also when it found no chip), 1 when the port or\n"
    "its adapter could not be used or the output could not be written, 2 for wrong\n"
    "arguments, 3 when --settings found no readable thermometer (it then prints nothing on\n"
    "stdout).\n";

// As every tool says it.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "qx517-scan: %s (see qx517-scan --help)\n", problem.c_str());
  return kExitUsage;
}

// what holds one %s for the port, which is named with its device where it has one; for a port
// that cannot be used, a second line says what to do.
void Report(const char* what, int16_t type, int16_t port, int32_t code) {
  std::string where = "port " + std::to_string(port) + " of type " + std::to_string(type);
  const std::string device = qx517scan::PortDevice(type, port);
  if (!device.empty()) where += " (" + device + ")";
  char subject[240];
  std::snprintf(subject, sizeof subject, what, where.c_str());
  std::fprintf(stderr, "qx517-scan: %s: result %d (%s)\n", subject, static_cast<int>(code),
               qx517scan::ResultText(type, port, code).c_str());
  const std::string advice = qx517scan::PortAdvice(type, port, code);
  if (!advice.empty()) std::fprintf(stderr, "qx517-scan: %s\n", advice.c_str());
}

// Starts a session of type on port and sets it up: the session's result (0 busy, negative when
// it could not be opened), with the set-up's in setup.
int32_t TrySetup(int16_t type, int16_t port, int16_t& setup) {
  const int32_t session = TMExtendedStartSession(port, type, nullptr);
  if (session <= 0) return session;
  setup = TMSetup(session);
  TMEndSession(session);
  return session;
}

// What answers on a port of --ports: on a serial device a DS2480B's set-up, else a passive
// adapter's echo; on a bus master, how many chips the kernel lists.
std::string Probe(const qx517scan::AdapterPort& p) {
  const auto unusable = [&](int32_t session) {
    return session == 0 ? std::string("busy: another program holds it")
                        : "cannot open it: " + qx517scan::ResultText(p.type, p.port, session);
  };
  int16_t setup = 0;
  if (p.type == 6) {
    const int32_t session = TMExtendedStartSession(p.port, p.type, nullptr);
    if (session <= 0) return unusable(session);
    std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
    int chips = 0;
    for (int16_t r = TMFirst(session, state.data()); r == 1 && chips < 1000;
         r = TMNext(session, state.data())) {
      ++chips;
    }
    TMEndSession(session);
    return std::to_string(chips) + (chips == 1 ? " chip" : " chips") + " listed by the kernel";
  }
  // Probing writes to the port: never to a console or a terminal someone logs in on.
  const std::string keepOff =
      qx517scan::NotToProbe(qx517scan::PortDevice(p.type, p.port), "/sys", "/proc");
  if (!keepOff.empty()) return "not probed: " + keepOff;
  const int32_t ds2480b = TrySetup(5, p.port, setup);
  if (ds2480b <= 0) return unusable(ds2480b);
  if (setup == 1) return "a DS2480B answers";
  if (setup == TMEX_E_BUS_SHORT) return "a DS2480B answers, its bus shorted";
  if (TrySetup(1, p.port, setup) > 0) {
    if (setup == 1) return "a passive adapter answers";
    if (setup == TMEX_E_BUS_SHORT) return "a passive adapter answers, its bus shorted";
  }
  return "nothing answers";
}

// Asks a thermometer how it is powered (Read Power Supply: a parasite-powered chip pulls the
// read slot low). Its own state buffer: the search's goes on after this.
qx517scan::Power AskPower(int32_t session, const qx517scan::RomBytes& rom) {
  std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
  int16_t words[8] = {};
  for (std::size_t i = 0; i < rom.size(); ++i) words[i] = rom[i];
  if (TMRom(session, state.data(), words) != 1) return qx517scan::Power::Unknown;
  const int16_t access = TMAccess(session, state.data());
  if (access == 0) return qx517scan::Power::NotAnswering;
  if (access == TMEX_E_BUS_SHORT) return qx517scan::Power::Shorted;
  if (access != 1 || TMTouchByte(session, tmex::kReadPowerSupply) != tmex::kReadPowerSupply) {
    return qx517scan::Power::Unknown;
  }
  const int16_t slot = TMTouchByte(session, tmex::kReadSlots);
  if (slot < 0) return qx517scan::Power::Unknown;
  return tmex::ParasitePowered(static_cast<uint8_t>(slot)) ? qx517scan::Power::Parasite
                                                           : qx517scan::Power::External;
}

// A DS18B20's resolution from its configuration register, 0 when it could not be read. The
// driver's checked read first; a chip holding its power-on value fails that, and is read
// straight off the bus after a reset, its CRC checked here.
int AskResolution(int32_t session, const qx517scan::RomBytes& rom) {
  const tmex::ThermometerFamily* family = tmex::FindThermometer(rom[0]);
  if (family == nullptr || family->code != tmex::kFamilyDs18b20) return 0;
  std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
  int16_t words[8] = {};
  for (std::size_t i = 0; i < rom.size(); ++i) words[i] = rom[i];
  if (TMRom(session, state.data(), words) != 1 || TMAccess(session, state.data()) != 1) return 0;
  if (TMTouchByte(session, tmex::kReadScratchpad) != tmex::kReadScratchpad) return 0;
  tmex::Scratchpad pad{};
  int16_t r = TMTouchByte(session, tmex::kReadSlots);
  if (r == TMEX_E_NOT_CONVERTED) {
    if (TMTouchReset(session) < 1 || TMTouchByte(session, tmex::kMatchRom) != tmex::kMatchRom) {
      return 0;
    }
    for (uint8_t b : rom) {
      if (TMTouchByte(session, b) != b) return 0;
    }
    if (TMTouchByte(session, tmex::kReadScratchpad) != tmex::kReadScratchpad) return 0;
    for (uint8_t& b : pad) {
      r = TMTouchByte(session, tmex::kReadSlots);
      if (r < 0) return 0;
      b = static_cast<uint8_t>(r);
    }
    if (tmex::Judge(*family, pad) == tmex::Verdict::Bad) return 0;
    return family->resolution(pad);
  }
  // Checked: the rest of the configuration register's bytes come from the checked copy.
  for (std::size_t i = 0; i < 5; ++i) {
    if (r < 0) return 0;
    pad[i] = static_cast<uint8_t>(r);
    if (i < 4) r = TMTouchByte(session, tmex::kReadSlots);
  }
  return family->resolution(pad);
}

// Searches the port and collects every chip's number into found, calling each (when set) as it
// comes, with the session, so that what was found stays shown even when a driver fault ends the
// search. Returns
// kExitRan when the search ran to its end, else kExitPort after saying why on stderr; found then
// holds the chips seen before the failure.
int Search(int16_t type, int16_t port, std::vector<qx517scan::RomBytes>& found,
           const std::function<void(int32_t, const qx517scan::RomBytes&)>& each = nullptr) {
  const int32_t session = TMExtendedStartSession(port, type, nullptr);
  if (session <= 0) {
    Report("cannot open %s", type, port, session);
    return kExitPort;
  }
  int status = kExitRan;
  const int16_t setup = TMSetup(session);
  if (setup != 1) {
    Report("the adapter on %s did not set up", type, port, setup);
    status = kExitPort;
  } else {
    std::vector<uint8_t> state(TMEX_STATE_BUFFER_SIZE);
    int16_t r = TMFirst(session, state.data());
    for (; r == 1 && found.size() < kMaxChips; r = TMNext(session, state.data())) {
      int16_t words[8] = {};
      const int16_t g = TMGetRom(session, state.data(), words);
      if (g != 1) {
        r = g;
        break;
      }
      qx517scan::RomBytes rom{};
      for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(words[i]);
      found.push_back(rom);
      if (each) each(session, rom);
    }
    if (r < 0) {
      Report("the search on %s failed", type, port, r);
      status = kExitPort;
    } else if (r == 1) {
      // Still finding chips after kMaxChips: a search that does not end, not a real net.
      std::fprintf(stderr,
                   "qx517-scan: the search on port %d of type %d did not end after %zu chips: "
                   "check the wiring and scan again\n",
                   port, type, kMaxChips);
      status = kExitPort;
    }
  }
  TMEndSession(session);
  return status;
}

int List(int16_t type, int16_t port) {
  std::vector<qx517scan::RomBytes> found;
  const int status = Search(type, port, found, [](int32_t session, const qx517scan::RomBytes& rom) {
    const bool ask = IsThermometer(rom[0]) && qx517scan::CrcValid(rom);
    const qx517scan::Power power = ask ? AskPower(session, rom) : qx517scan::Power::NotAsked;
    const bool answers = power == qx517scan::Power::External ||
                         power == qx517scan::Power::Parasite || power == qx517scan::Power::Unknown;
    const int resolution = ask && answers ? AskResolution(session, rom) : 0;
    std::printf("%s\n", qx517scan::ChipLine(rom, power, resolution).c_str());
    std::fflush(stdout);
  });
  if (status == kExitRan && found.empty()) std::printf("no chips found\n");
  return status;
}

// Prints nothing on stdout unless the whole file can be written, so a failed run piped into
// a file leaves no half settings behind.
int Settings(int16_t type, int16_t port) {
  std::vector<qx517scan::RomBytes> found;
  if (Search(type, port, found) != kExitRan) return kExitPort;
  const qx517scan::Pick pick = qx517scan::PickThermometers(found);
  for (const qx517scan::Pick::Skipped& s : pick.skipped) {
    std::fprintf(stderr, "qx517-scan: skipped %s (%s): %s\n", SettingsHex(s.rom).c_str(),
                 FamilyName(s.rom[0]).c_str(), s.reason.c_str());
  }
  if (pick.chosen.empty()) {
    std::fprintf(stderr,
                 "qx517-scan: found no readable thermometer (DS1820 or DS18B20) on port %d of "
                 "type %d\n",
                 port, type);
    return kExitTooFew;
  }
  if (pick.chosen.size() == 1) {
    std::fprintf(stderr,
                 "qx517-scan: found one readable thermometer: qx517-log and qx517-chart read it; "
                 "QX517's window needs two\n");
  }
  std::fputs(qx517scan::SettingsFile(type, port, pick.chosen).c_str(), stdout);
  return kExitRan;
}

int Run(int argc, char** argv) {
  static constexpr qx517reading::OptionSpec kOptions[] = {
      {"--settings", false}, {"--ports", false}, {"--probe", false}};
  qx517reading::CommandLine line;
  const std::string problem = qx517reading::ParseCommandLine(
      std::vector<std::string>(argv + 1, argv + argc), kOptions, line);
  if (!problem.empty()) return Usage(problem);
  if (line.help) {
    std::fputs(kUsage, stdout);
    return kExitRan;
  }
  if (line.version) {
    std::printf("qx517-scan %s\n", QX517_VERSION);
    return kExitRan;
  }
  bool settings = false;
  bool ports = false;
  bool probe = false;
  for (const auto& option : line.options) {
    (option.first == "--settings" ? settings : option.first == "--ports" ? ports : probe) = true;
  }
  if (probe && !ports) return Usage("--probe goes with --ports");
  if (ports) {
    if (settings) return Usage("--ports lists ports; --settings writes a settings file for one");
    if (!line.operands.empty()) return Usage("--ports takes no TYPE or PORT");
    const std::vector<qx517scan::AdapterPort> found = qx517scan::AdapterPorts("/dev", "/sys");
    for (const qx517scan::AdapterPort& p : found) {
      std::printf("%s%s\n", p.line.c_str(), probe ? ("  " + Probe(p)).c_str() : "");
      std::fflush(stdout);  // each port as it is probed
    }
    if (found.empty()) std::printf("no adapter ports found\n");
    return kExitRan;
  }
  if (line.operands.size() != 2) return Usage("expected two arguments, TYPE and PORT");
  constexpr const char* kNumber = "a whole number, as in the settings file (5, $5 or 0x5)";
  int64_t type = 0;
  int64_t port = 0;
  std::string refused =
      qx517reading::ParseWhole("TYPE", kNumber, line.operands[0], INT16_MIN, INT16_MAX, type);
  if (refused.empty()) {
    refused =
        qx517reading::ParseWhole("PORT", kNumber, line.operands[1], INT16_MIN, INT16_MAX, port);
  }
  if (!refused.empty()) return Usage(refused);
  try {
    const auto t = static_cast<int16_t>(type);
    const auto p = static_cast<int16_t>(port);
    return settings ? Settings(t, p) : List(t, p);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx517-scan: driver fault: %s\n", e.what());
    return kExitPort;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int status = Run(argc, argv);
  // A list or settings file cut short by a full disk must not pass for a whole one.
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (!flushed || std::ferror(stdout) != 0) {
    // An earlier write's errno is gone by now: the words only where this flush failed.
    std::fprintf(stderr, "qx517-scan: cannot write the output%s%s\n", flushed ? "" : ": ",
                 flushed ? "" : std::strerror(error));
    return status == kExitRan ? kExitPort : status;
  }
  return status;
}
