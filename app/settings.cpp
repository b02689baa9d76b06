// Start-up's settings steps: qx517ini.txt next to the program names the adapter and the two
// chips. A failed check shows its message and asks the program to end, and start-up goes on;
// the program ends once the message loop is reached.
#include <string>

#include "app/QX517u1.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace {

const char kNumberTemplate[] = "you must put number here";
const char kChipTemplate[] = "you must put 16 hex characters here";

// Characters pos .. pos+count-1 (1-based), as many as there are.
std::string Copy(const std::string& text, size_t pos, size_t count) {
  if (pos < 1 || pos > text.size()) return {};
  return text.substr(pos - 1, count);
}

}  // namespace

void TQX517f1::WriteIniTemplate() {
  IniFile = std::make_unique<platform::IniFile>(IniFileName);
  try {
    IniFile->WriteString("adapter", "type", kNumberTemplate);
    IniFile->WriteString("adapter", "port", kNumberTemplate);
    IniFile->WriteString("chips", "0", kChipTemplate);
    IniFile->WriteString("chips", "1", kChipTemplate);
  } catch (...) {
    IniFile.reset();
    throw;
  }
  IniFile.reset();
}

bool TQX517f1::ChipIdIsValid(const std::string& text) {
  const bool ok = text != "xx" && Copy(text, 1, 3) != "you";
  const std::string family = Copy(text, 15, 2);
  if (family == "10" || family == "28") return ok;
  app_.ShowMessage("Unsuitable tture sensor chip. Family code must end 10 or 28");
  return false;
}

void TQX517f1::ReadSettings() {
  if (!platform::FileExists(IniFileName)) {
    WriteIniTemplate();
    return;
  }
  IniFile = std::make_unique<platform::IniFile>(IniFileName);

  WorkText = IniFile->ReadString("adapter", "type", "xx");
  platform::Val(WorkText, PortType, ValCode);
  if (ValCode != 0) {
    app_.ShowMessage("The adapter type must be a number");
    app_.Terminate();
  }

  WorkText = IniFile->ReadString("adapter", "port", "yy");
  platform::Val(WorkText, PortNum, ValCode);
  if (ValCode != 0) {
    app_.ShowMessage("The adapter port must be a number");
    app_.Terminate();
  }

  static const char* const kInvalidChip[2] = {
      "The chip id of the first chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.",
      "The chip id of the second chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.",
  };
  static const char* const kChipKey[2] = {"0", "1"};
  for (int i = 0; i < 2; ++i) {
    WorkText = IniFile->ReadString("chips", kChipKey[i], "xx");
    if (!ChipIdIsValid(WorkText)) {
      app_.ShowMessage(kInvalidChip[i]);
      app_.Terminate();
    }
    ChipIdText[i] = Copy(WorkText, 1, 16);
  }

  IniFile.reset();

  // The id is written most significant byte first: its first pair is the CRC (byte 7), its
  // last pair the family code (byte 0), which is therefore stored last.
  for (int i = 0; i < 2; ++i) {
    WorkText = ChipIdText[i];
    for (size_t k = 1; k <= 15; k += 2) {
      std::string pair = "$";  // appended, not "$" + ...: g++ 12 warns wrongly on that form
      pair += Copy(WorkText, k, 2);
      const int32_t value = platform::StrToInt(pair);
      ChipRom[i][7 - (k - 1) / 2] = static_cast<uint8_t>(value);
    }
  }
}
