/*
 * Formats the ROM numbers of 1-Wire chips, sorts a search's chips into those the settings take and
 * those left out, and writes the settings text for two of them. SettingsHex and FamilyName supply
 * the wording that ChipLine and SettingsFile share, and Readable and CrcValid decide both what
 * ChipLine reports and what PickThermometers accepts. ParseInt16 stands apart and checks number
 * text strictly.
 */
#include "tools/scan_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tmex/tmex.h"

namespace qx517scan {

std::string SettingsHex(const RomBytes& rom) {
  std::string out;
  char two[3];
  // Runs from the CRC down to the family code, so bytes 28 01 02 03 04 05 06 C7 give
  // "C706050403020128".
  for (int i = 7; i >= 0; --i) {
    std::snprintf(two, sizeof two, "%02X", rom[static_cast<std::size_t>(i)]);
    out += two;
  }
  return out;
}

std::string FamilyName(uint8_t family) {
  switch (family) {
    case 0x10:
      return "DS1820";
    case 0x28:
      return "DS18B20";
    case 0x22:
      return "DS1822";
    case 0x01:
      return "DS2401/DS1990A";
    default: {
      char buf[24];
      std::snprintf(buf, sizeof buf, "unknown family %02X", family);
      return buf;
    }
  }
}

bool Readable(uint8_t family) { return family == 0x10 || family == 0x28; }

bool CrcValid(const RomBytes& rom) { return tmex::Crc8(rom.data(), 7) == rom[7]; }

std::string ChipLine(const RomBytes& rom) {
  std::string line = SettingsHex(rom) + "  " + FamilyName(rom[0]) + "  " +
                     (Readable(rom[0]) ? "readable" : "not readable");
  if (!CrcValid(rom)) line += "  bad CRC";
  return line;
}

Pick PickThermometers(const std::vector<RomBytes>& found) {
  Pick pick;
  for (const RomBytes& rom : found) {
    if (!Readable(rom[0])) {
      pick.skipped.push_back({rom, "QX517 cannot read this family"});
    } else if (!CrcValid(rom)) {
      // A misread number would name a chip that is not there.
      pick.skipped.push_back({rom, "its number fails the CRC check (scan again)"});
    } else if (pick.chosen.size() == 2) {
      // Tested last, so a chip refused for its family or CRC does not use up one of the two
      // places. Of three good thermometers, the third ends here.
      pick.skipped.push_back({rom, "the settings take two chips"});
    } else {
      pick.chosen.push_back(rom);
    }
  }
  return pick;
}

std::string SettingsFile(int16_t type, int16_t port, const RomBytes& chip0, const RomBytes& chip1) {
  const std::string t = std::to_string(type);
  const std::string p = std::to_string(port);
  std::string out;
  out += "; QX517 settings for port " + p + " of port type " + t + ", as qx517-scan --settings ";
  out += t + " " + p + " wrote them.\n";
  out += "; Chip 0 is shown under Read Tture0, chip 1 under Read Tture1. QX517 reads this file\n";
  out += "; when it starts: start it again after a change.\n";
  out += "[adapter]\ntype=" + t + "\nport=" + p + "\n";
  out += "[chips]\n";
  out += "; " + FamilyName(chip0[0]) + "\n0=" + SettingsHex(chip0) + "\n";
  out += "; " + FamilyName(chip1[0]) + "\n1=" + SettingsHex(chip1) + "\n";
  return out;
}

// The digits are checked by hand because strtol alone would accept leading spaces and stop quietly
// at trailing text. On failure value is left unchanged.
bool ParseInt16(const char* text, int16_t& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for its own.
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  // Where long is wider than 16 bits, "32768" converts without error and only the range test
  // refuses it; "-32768" still passes.
  if (errno != 0 || v < INT16_MIN || v > INT16_MAX) return false;
  value = static_cast<int16_t>(v);
  return true;
}

}  // namespace qx517scan
