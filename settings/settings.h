// The settings file qx517ini.txt: the adapter and the two chips it names, read with the checks
// and messages of QX517's start-up. QX517 shows the messages in boxes, qx517-log on stderr.
// No Qt here.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace settings {

// What the file names. Fields a failed check leaves behind keep what was read before the fault.
struct Settings {
  int32_t PortType = 0;
  int32_t PortNum = 0;
  std::string ChipIdText[2];            // the first 16 characters of each id
  std::array<uint8_t, 8> ChipRom[2]{};  // family code first, CRC last
};

// Where the checks report to.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // A failed check, in the words the user sees.
  virtual void ShowMessage(const std::string& text) = 0;
  // The failed check ends the program; further checks still run, as start-up goes on.
  virtual void Terminate() = 0;
};

// Reads the existing file fileName into s, checking in order: the adapter type, the port, chip
// 0, chip 1. Each failure shows its message (an id that is not a thermometer's first shows
// "Unsuitable tture sensor chip...") and then asks to terminate. A pair of an id that is not
// hexadecimal raises platform::ConversionError, with s holding the bytes converted before it.
// A file that cannot be read gives every key's default, so it fails the type check.
void Read(const std::string& fileName, Settings& s, Reporter& report);

}  // namespace settings
