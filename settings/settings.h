// The settings file qx517ini.txt: the adapter and the chips it names, read with the checks and
// messages of QX517's start-up: the window's two chips, or, for the tools, every chip of
// [chips] with its name from [names]. QX517 shows the messages in boxes, the tools on stderr.
// No Qt here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// A chip the tools read: its key in [chips] (0, 1, 2, ...), its id as the window reads one,
// and its name, by the same key in [names] ("" when it has none).
struct Chip {
  int key = 0;
  std::string keyText;  // as written
  std::array<uint8_t, 8> rom{};
  std::string name;
};

// What the tools read.
struct ToolSettings {
  int32_t PortType = 0;
  int32_t PortNum = 0;
  std::vector<Chip> chips;  // in key order
};

// Reads the existing file fileName for the tools: the adapter with the window's checks; then
// every key of [chips], which must be whole numbers, each checked as the window checks its two
// (with the window's messages for keys 0 and 1, "The chip id of chip N ..." for others). One
// chip at least unless chipsRequired is false (the tools' --all). Failures report and ask to
// terminate as Read's do, and an id's bad pair raises platform::ConversionError.
void ReadForTools(const std::string& fileName, ToolSettings& s, Reporter& report,
                  bool chipsRequired = true);

}  // namespace settings
