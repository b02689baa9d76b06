/*
 * Turns what a bus scan finds, and the result codes it meets, into text for the user, and looks up
 * which adapter ports exist. Chips from a search go through PickThermometers, whose chosen list
 * has the form SettingsFile takes, while ChipLine describes one chip by itself. AdapterPorts and
 * NotToProbe read the system's directories under the roots they are given, so another tree can
 * stand in for the real one. No state is kept between calls: what is plugged in or running is
 * looked up afresh each time.
 */
#include "tools/scan/report.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "tmex/serial/serial.h"
#include "tmex/tmex.h"
#include "tools/reading/reading.h"

namespace qx517scan {

namespace {

// The port types, as the settings file numbers them.
constexpr int16_t kTypeSimulated = 0;
constexpr int16_t kTypePassive = 1;
constexpr int16_t kTypeDs2480b = 5;
constexpr int16_t kTypeKernel = 6;

// The N of w1_bus_masterN, a port number type 6 can take.
bool ParseMasterNumber(const std::string& digits, int& id) {
  // Parsing straight into 16 bits makes from_chars refuse what a port number cannot hold: "32767"
  // passes, "32768" is out of range. An empty string, trailing text as in "3x" and a negative
  // number fail too, and id then keeps its old value.
  int16_t n = 0;
  const char* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, n);
  if (ec != std::errc{} || at != end || n < 0) return false;
  id = n;
  return true;
}

// The controlling terminal's device number in a /proc/PID/stat line (its seventh field, the
// fifth after the command name, which may hold spaces and parentheses itself); 0 for none.
dev_t ControllingTerminal(const std::string& stat) {
  // The last parenthesis ends the command name, whatever the name holds. In "42 (a) b) S 1 42 42
  // 1088" the fields read after it are S, 1, 42, 42 and 1088, the last being the terminal.
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 1));
  std::string state;
  long long ppid = 0, pgrp = 0, session = 0, tty = 0;
  if (!(fields >> state >> ppid >> pgrp >> session >> tty) || tty <= 0) return 0;
  const auto nr = static_cast<unsigned long long>(tty);
  // The kernel packs the major number into bits 8-19 and splits the minor between bits 0-7 and
  // 20-31. So 1088 (0x440) gives major 4, minor 64, and 0x108800 gives major 136, minor 256.
  return makedev(static_cast<unsigned>((nr >> 8) & 0xFFF),
                 static_cast<unsigned>((nr & 0xFF) | ((nr >> 12) & 0xFFF00)));
}

// A file that cannot be opened or is empty gives an empty string, which both calls in NotToProbe
// allow for.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool CrcValid(const RomBytes& rom) { return tmex::Crc8(rom.data(), 7) == rom[7]; }

std::string ChipLine(const RomBytes& rom, Power power, int resolution) {
  std::string line = SettingsHex(rom) + "  " + FamilyName(rom[0]) + "  " +
                     (IsThermometer(rom[0]) ? "readable" : "not readable");
  switch (power) {
    case Power::NotAsked:
      break;
    case Power::External:
      line += "  external";
      break;
    case Power::Parasite:
      line += "  parasite";
      break;
    case Power::Unknown:
      line += "  power unknown";
      break;
    case Power::NotAnswering:
      line += "  not answering";
      break;
    case Power::Shorted:
      line += "  bus shorted";
      break;
  }
  if (resolution > 0) line += "  " + std::to_string(resolution) + " bits";
  if (!CrcValid(rom)) line += "  bad CRC";
  return line;
}

// The order of chosen matters, because SettingsFile turns each chip's index into its key. The
// family is tested before the CRC, so a chip of another family is reported as such even when its
// number is also damaged.
Pick PickThermometers(const std::vector<RomBytes>& found) {
  Pick pick;
  for (const RomBytes& rom : found) {
    if (!IsThermometer(rom[0])) {
      pick.skipped.push_back({rom, "QX517 cannot read this family"});
    } else if (!CrcValid(rom)) {
      // A misread number would name a chip that is not there.
      pick.skipped.push_back({rom, "its number fails the CRC check (scan again)"});
    } else {
      pick.chosen.push_back(rom);
    }
  }
  return pick;
}

std::string SettingsFile(int16_t type, int16_t port, const std::vector<RomBytes>& chips) {
  const std::string t = std::to_string(type);
  const std::string p = std::to_string(port);
  std::string out;
  out += "; QX517 settings for port " + p + " of port type " + t + ", as qx517-scan --settings ";
  out += t + " " + p + " wrote them.\n";
  out += "; QX517 reads chips 0 and 1, shown under Read Tture0 and Read Tture1; qx517-log and\n";
  out +=
      "; qx517-chart read them all. QX517 reads this file when it starts: start it again after\n";
  out += "; a change.\n";
  out += "[adapter]\ntype=" + t + "\nport=" + p + "\n";
  out += "[chips]\n";
  // The index is the key both here and in the [names] loop below, so the two loops must count
  // alike for a name to belong to its chip. An empty list leaves both sections without keys.
  for (std::size_t i = 0; i < chips.size(); ++i) {
    out += "; " + FamilyName(chips[i][0]) + "\n" + std::to_string(i) + "=" + SettingsHex(chips[i]) +
           "\n";
  }
  out += "[names]\n";
  out += "; A name for each chip, by the same key, for the rows and the chart (0=cellar).\n";
  for (std::size_t i = 0; i < chips.size(); ++i) out += std::to_string(i) + "=\n";
  return out;
}

std::string ResultText(int16_t type, int16_t port, int32_t code) {
  if (code == TMEX_E_PORT_NUM) {
    const std::string t = std::to_string(type);
    if (type == kTypeSimulated) return "type 0 has no such port: its simulated nets are 0 to 3";
    if (type == kTypePassive || type == kTypeDs2480b) {
      return "type " + t +
             " has no such port: its ports are 0-15 /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, "
             "32-47 /dev/ttyACM0-15";
    }
    if (type == kTypeKernel) {
      return "the kernel has no bus master w1_bus_master" + std::to_string(port) +
             ": ls /sys/bus/w1/devices/ lists those there are (none while its 1-Wire driver is "
             "not loaded)";
    }
  }
  // Reached by every other code, and by a port number error on a type that has no wording above.
  return tmex::ResultMeaning(code);
}

std::string PortAdvice(int16_t type, int16_t port, int32_t code) {
  const std::string device = PortDevice(type, port);
  const bool serial = type == kTypePassive || type == kTypeDs2480b;
  if (code == TMEX_E_OPEN) {
    if (serial) {
      return device +
             " is not there or could not be opened: is the adapter plugged in? ls /dev/ttyUSB* "
             "/dev/ttyACM* lists the serial devices";
    }
    if (type == kTypeKernel) return "the kernel's w1 netlink connector could not be opened";
  }
  if (code == TMEX_E_PERMISSION) {
    if (serial) {
      return "not allowed to open " + device +
             ": serial devices belong to the group dialout; add yourself (sudo usermod -aG "
             "dialout $USER) and log in again";
    }
    if (type == kTypeKernel) {
      return "the kernel refused its w1 netlink connector: run as root, or grant the "
             "capability cap_net_admin";
    }
  }
  // Also takes the open and permission errors of a type that is neither serial nor the kernel's,
  // such as type 0.
  return qx517reading::AdapterWords(code, device);
}

std::vector<std::string> PortLines(const std::string& devRoot, const std::string& sysRoot) {
  std::vector<std::string> lines;
  for (const AdapterPort& p : AdapterPorts(devRoot, sysRoot)) lines.push_back(p.line);
  return lines;
}

std::vector<AdapterPort> AdapterPorts(const std::string& devRoot, const std::string& sysRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // by-id names by the device they point to now.
  std::map<std::string, std::vector<std::string>> names;
  // Passing ec makes a directory that cannot be opened count as empty instead of throwing, as when
  // no serial adapter has created by-id.
  for (const auto& e : fs::directory_iterator(devRoot + "/serial/by-id", ec)) {
    // The entries are symbolic links; resolving one gives the device's own name, such as ttyUSB0,
    // which is the key looked up below. A link whose target is gone sets ec and is left out.
    const fs::path target = fs::canonical(e.path(), ec);
    if (!ec) names[target.filename().string()].push_back(e.path().filename().string());
  }
  std::vector<AdapterPort> lines;
  for (int16_t port = 0; port <= 47; ++port) {
    const std::string path = tmex::serial::PortPath(port);
    const std::string name = fs::path(path).filename().string();
    // Only the file name of PortPath's result is looked for, under devRoot, while the line printed
    // below keeps the full path.
    if (!fs::exists(devRoot + "/" + name, ec)) continue;
    std::string line = "type 1 or 5, port " + std::to_string(port) + ": " + path;
    auto it = names.find(name);
    if (it != names.end()) {
      // Directory order is unspecified, so the names are sorted to give the same line on each run.
      std::sort(it->second.begin(), it->second.end());
      for (const std::string& n : it->second) line += "  " + n;
    }
    lines.push_back({kTypeDs2480b, port, line});
  }
  std::vector<int> masters;
  for (const auto& e : fs::directory_iterator(sysRoot + "/bus/w1/devices", ec)) {
    const std::string n = e.path().filename().string();
    const std::string prefix = "w1_bus_master";
    int id = 0;
    // The prefix must stand at the start and a number must fill the rest: "w1_bus_master12" gives
    // 12, while an entry such as "w1_bus_masters" is passed over.
    if (n.rfind(prefix, 0) == 0 && ParseMasterNumber(n.substr(prefix.size()), id)) {
      masters.push_back(id);
    }
  }
  // Sorted as numbers, so that master 2 comes before master 10. ParseMasterNumber has kept each
  // within 0 to 32767, so the cast to int16_t below loses nothing.
  std::sort(masters.begin(), masters.end());
  for (int id : masters) {
    lines.push_back(
        {kTypeKernel, static_cast<int16_t>(id),
         "type 6, port " + std::to_string(id) + ": w1_bus_master" + std::to_string(id)});
  }
  return lines;
}

std::string NotToProbe(const std::string& path, const std::string& sysRoot,
                       const std::string& procRoot) {
  namespace fs = std::filesystem;
  const std::string name = fs::path(path).filename().string();
  // The file lists the active consoles on one line, separated by spaces, as in "tty0 ttyS0". Each
  // word is compared whole with the file name of path.
  std::istringstream consoles(FirstLine(sysRoot + "/class/tty/console/active"));
  for (std::string c; consoles >> c;) {
    if (c == name) return "it is the system console";
  }
  struct stat st {};
  // stat follows links, so st_rdev is the number of the device itself, whichever name path uses
  // for it. Anything but a character device cannot be a terminal, and the process search is
  // skipped.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(procRoot, ec)) {
    const std::string pid = e.path().filename().string();
    // Only the entries of /proc named by digits alone are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; its stat line is then missing and it is
    // skipped.
    if (!std::getline(in, line) || ControllingTerminal(line) != st.st_rdev) continue;
    // The process may also end before its name is read, hence the substitute wording for an empty
    // one.
    const std::string command = FirstLine((e.path() / "comm").string());
    return "it is the terminal of " + (command.empty() ? std::string("a process") : command) +
           " (process " + pid + "): a login or session runs on it";
  }
  return "";
}

}  // namespace qx517scan
