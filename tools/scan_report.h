// What qx517-scan prints: one line per chip, and the meaning of a driver result.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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

// A whole decimal number (an optional sign, digits, nothing else) that fits 16 bits.
bool ParseInt16(const char* text, int16_t& value);

}  // namespace qx517scan
