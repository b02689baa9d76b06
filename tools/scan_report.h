// What qx517-scan prints: one line per chip, or a settings file naming two of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx517scan {

using RomBytes = std::array<uint8_t, 8>;  // as the driver gives it: family code first, CRC last

// The 16 hex digits the settings file takes: byte 7 (the CRC) first, the family code last.
std::string SettingsHex(const RomBytes& rom);

// "DS18B20", "DS1820", ... or "unknown family 3A".
std::string FamilyName(uint8_t family);

// Whether QX517 can read this family's temperature (DS1820 and DS18B20 only).
bool Readable(uint8_t family);

// True when byte 7 is the 1-Wire CRC-8 of bytes 0-6.
bool CrcValid(const RomBytes& rom);

// "<16 hex digits>  <family>  readable|not readable", and "  bad CRC" when the number fails its
// check.
std::string ChipLine(const RomBytes& rom);

// The chips a settings file names, picked from a search: the first two readable thermometers
// in the order found, of either family (the program decodes each by its family code), and every
// other chip with the reason it was left out.
struct Pick {
  std::vector<RomBytes> chosen;  // at most two
  struct Skipped {
    RomBytes rom;
    std::string reason;
  };
  std::vector<Skipped> skipped;
};
Pick PickThermometers(const std::vector<RomBytes>& found);

// A complete qx517ini.txt for that port naming chip0 and chip1, with comments.
std::string SettingsFile(int16_t type, int16_t port, const RomBytes& chip0, const RomBytes& chip1);

// A whole decimal number (an optional sign, digits, nothing else) that fits 16 bits.
bool ParseInt16(const char* text, int16_t& value);

}  // namespace qx517scan
