#include "tools/scan_report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tmex/tmex.h"

namespace qx517scan {

std::string SettingsHex(const RomBytes& rom) {
  std::string out;
  char two[3];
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

const char* ResultText(int32_t code) {
  switch (code) {
    case 0:
      return "the port is in use by another program or session";
    case TMEX_E_PORT_TYPE:
      return "no adapter kind of that port type";
    case TMEX_E_PORT_NUM:
      return "that port type has no such port";
    case TMEX_E_OPEN:
      return "the device could not be opened: is the adapter plugged in?";
    case TMEX_E_PERMISSION:
      return "not allowed to open the device (for serial ports: join the dialout group)";
    case TMEX_E_SESSION:
      return "not an open session, or the session's adapter has failed";
    case TMEX_E_NO_ADAPTER:
      return "the adapter did not answer when it was set up";
    case TMEX_E_TIMEOUT:
      return "no reply from the adapter in time";
    case TMEX_E_SHORT_REPLY:
      return "the adapter's reply was shorter than expected";
    case TMEX_E_GARBLED:
      return "the adapter's reply made no sense";
    case TMEX_E_HANGUP:
      return "the adapter went away (unplugged or closed)";
    case TMEX_E_BUS_SHORT:
      return "the 1-Wire bus is shorted";
    case TMEX_E_NO_ROM:
      return "no registration number selected";
    case TMEX_E_BAD_ARGUMENT:
      return "a value out of range";
    case TMEX_E_UNSUPPORTED:
      return "this adapter cannot do that operation";
    case TMEX_E_IO:
      return "an error reading or writing the device";
    case TMEX_E_PROTOCOL:
      return "a reply out of sequence";
    default:
      return "unknown result";
  }
}

bool ParseInt16(const char* text, int16_t& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  for (const char* q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno != 0 || v < INT16_MIN || v > INT16_MAX) return false;
  value = static_cast<int16_t>(v);
  return true;
}

}  // namespace qx517scan
