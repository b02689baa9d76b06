#include "settings/settings.h"

#include <cctype>

#include "platform/platform.h"
#include "tmex/onewire/thermometers.h"

namespace settings {

namespace {

// Characters pos .. pos+count-1 (1-based), as many as there are.
std::string Copy(const std::string& text, size_t pos, size_t count) {
  if (pos < 1 || pos > text.size()) return {};
  return text.substr(pos - 1, count);
}

bool ChipIdIsValid(const std::string& text, Reporter& report) {
  const bool ok = text != "xx" && Copy(text, 1, 3) != "you";
  const std::string family = Copy(text, 15, 2);
  const bool hex = family.size() == 2 && std::isxdigit(static_cast<unsigned char>(family[0])) &&
                   std::isxdigit(static_cast<unsigned char>(family[1]));
  if (hex && tmex::IsThermometer(static_cast<uint8_t>(std::stoi(family, nullptr, 16)))) return ok;
  report.ShowMessage("Unsuitable tture sensor chip. Family code must end 10 or 28");
  return false;
}

}  // namespace

void Read(const std::string& fileName, Settings& s, Reporter& report) {
  const platform::IniFile ini(fileName);
  int32_t code = 0;

  platform::Val(ini.ReadString("adapter", "type", "xx"), s.PortType, code);
  if (code != 0) {
    report.ShowMessage("The adapter type must be a number");
    report.Terminate();
  }

  platform::Val(ini.ReadString("adapter", "port", "yy"), s.PortNum, code);
  if (code != 0) {
    report.ShowMessage("The adapter port must be a number");
    report.Terminate();
  }

  static const char* const kInvalidChip[2] = {
      "The chip id of the first chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.",
      "The chip id of the second chip is not valid. Must be 16 hex characters, and last must be "
      "tture sensor family code.",
  };
  static const char* const kChipKey[2] = {"0", "1"};
  for (int i = 0; i < 2; ++i) {
    const std::string text = ini.ReadString("chips", kChipKey[i], "xx");
    if (!ChipIdIsValid(text, report)) {
      report.ShowMessage(kInvalidChip[i]);
      report.Terminate();
    }
    s.ChipIdText[i] = Copy(text, 1, 16);
  }

  // The id is written most significant byte first: its first pair is the CRC (byte 7), its
  // last pair the family code (byte 0), which is therefore stored last.
  for (int i = 0; i < 2; ++i) {
    const std::string& text = s.ChipIdText[i];
    for (size_t k = 1; k <= 15; k += 2) {
      std::string pair = "$";  // appended, not "$" + ...: g++ 12 warns wrongly on that form
      pair += Copy(text, k, 2);
      const int32_t value = platform::StrToInt(pair);
      s.ChipRom[i][7 - (k - 1) / 2] = static_cast<uint8_t>(value);
    }
  }
}

}  // namespace settings
