// What qx517-scan prints: one line per chip, or a settings file naming two of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sensor/sensor.h"
#include "tools/reading/reading.h"

namespace qx517scan {

// As the driver gives it: family code first, CRC last. Family names, the settings file's form
// and which families are read come from the sensor unit's vocabulary.
using RomBytes = RomId;

// True when byte 7 is the 1-Wire CRC-8 of bytes 0-6.
bool CrcValid(const RomBytes& rom);

// How a thermometer is powered, as Read Power Supply told; or that it did not answer its
// selection at all (a chip listed but gone, as the kernel lists one for a while) or the bus is
// held low.
enum class Power { NotAsked, External, Parasite, Unknown, NotAnswering, Shorted };

// "<16 hex digits>  <family>  readable|not readable", then for a thermometer whose power was
// asked "  external", "  parasite", "  power unknown" (its answer was lost), "  not answering"
// or "  bus shorted"; for a DS18B20 whose configuration register was read (resolution 9-12,
// 0 for not read) "  <n> bits"; and "  bad CRC" when the number fails its check.
std::string ChipLine(const RomBytes& rom, Power power = Power::NotAsked, int resolution = 0);

// The chips a settings file names, picked from a search: every readable thermometer in the
// order found, of either family (the program decodes each by its family code), and every other
// chip with the reason it was left out.
struct Pick {
  std::vector<RomBytes> chosen;
  struct Skipped {
    RomBytes rom;
    std::string reason;
  };
  std::vector<Skipped> skipped;
};
Pick PickThermometers(const std::vector<RomBytes>& found);

// A complete qx517ini.txt for that port naming chips under the keys 0, 1, 2, ..., with comments
// and a [names] section to fill in.
std::string SettingsFile(int16_t type, int16_t port, const std::vector<RomBytes>& chips);

// What a port of a type is, for messages.
using qx517reading::PortDevice;

// The meaning of a result code on that port: tmex::ResultMeaning's, except for -2, which says
// which ports the type has.
std::string ResultText(int16_t type, int16_t port, int32_t code);

// What to do about a port that could not be used with result code, as one line for the user:
// which device is missing (-3), which permission it needs (-4), and for a result that says the
// adapter failed, what to check (qx517reading::AdapterWords); "" for other codes.
std::string PortAdvice(int16_t type, int16_t port, int32_t code);

// The adapter ports there are now, one a line, for finding which port an adapter is:
// "type 1 or 5, port N: /dev/ttyUSB0" (with the /dev/serial/by-id names that point to it, which
// stay with the adapter when ttyUSB numbers change), and "type 6, port N: w1_bus_masterN" for
// the kernel's bus masters. devRoot and sysRoot are "/dev" and "/sys" but in tests.
std::vector<std::string> PortLines(const std::string& devRoot, const std::string& sysRoot);

// The same ports with their numbers: type 5 stands for types 1 and 5 (a serial device).
struct AdapterPort {
  int16_t type = 0;
  int16_t port = 0;
  std::string line;  // as PortLines has it
};
std::vector<AdapterPort> AdapterPorts(const std::string& devRoot, const std::string& sysRoot);

// Why --probe must not write to the serial device at path, or "": the kernel's console writes
// to it (it is named in sysRoot/class/tty/console/active), or it is the terminal of a login or
// session (a process, such as a getty, has it as its controlling terminal). sysRoot and
// procRoot are "/sys" and "/proc" but in tests.
std::string NotToProbe(const std::string& path, const std::string& sysRoot,
                       const std::string& procRoot);

}  // namespace qx517scan
