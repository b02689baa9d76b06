#include "settings/settings.h"

#include <algorithm>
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

void ReadAdapter(const platform::IniFile& ini, int32_t& type, int32_t& port, Reporter& report) {
  int32_t code = 0;
  platform::Val(ini.ReadString("adapter", "type", "xx"), type, code);
  if (code != 0) {
    report.ShowMessage("The adapter type must be a number");
    report.Terminate();
  }

  platform::Val(ini.ReadString("adapter", "port", "yy"), port, code);
  if (code != 0) {
    report.ShowMessage("The adapter port must be a number");
    report.Terminate();
  }
}

// The first 16 characters of chip key's id, after its check.
std::string CheckedChipId(const platform::IniFile& ini, const std::string& key,
                          const std::string& invalid, Reporter& report) {
  const std::string text = ini.ReadString("chips", key, "xx");
  if (!ChipIdIsValid(text, report)) {
    report.ShowMessage(invalid);
    report.Terminate();
  }
  return Copy(text, 1, 16);
}

// The id is written most significant byte first: its first pair is the CRC (byte 7), its
// last pair the family code (byte 0), which is therefore stored last.
void ConvertChipId(const std::string& text, std::array<uint8_t, 8>& rom) {
  for (size_t k = 1; k <= 15; k += 2) {
    std::string pair = "$";  // appended, not "$" + ...: g++ 12 warns wrongly on that form
    pair += Copy(text, k, 2);
    const int32_t value = platform::StrToInt(pair);
    rom[7 - (k - 1) / 2] = static_cast<uint8_t>(value);
  }
}

std::string InvalidChipMessage(const std::string& which) {
  return "The chip id of " + which +
         " is not valid. Must be 16 hex characters, and last must be tture sensor family code.";
}

// A key of [chips] as the tools take it: a whole number written in decimal, up to 9999.
bool ChipKey(const std::string& text, int& key) {
  if (text.empty() || text.size() > 4) return false;
  key = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    key = key * 10 + (c - '0');
  }
  return true;
}

}  // namespace

void Read(const std::string& fileName, Settings& s, Reporter& report) {
  const platform::IniFile ini(fileName);
  ReadAdapter(ini, s.PortType, s.PortNum, report);
  static const char* const kChipKey[2] = {"0", "1"};
  static const char* const kWhich[2] = {"the first chip", "the second chip"};
  for (int i = 0; i < 2; ++i) {
    s.ChipIdText[i] = CheckedChipId(ini, kChipKey[i], InvalidChipMessage(kWhich[i]), report);
  }
  for (int i = 0; i < 2; ++i) ConvertChipId(s.ChipIdText[i], s.ChipRom[i]);
}

void ReadForTools(const std::string& fileName, ToolSettings& s, Reporter& report,
                  bool chipsRequired) {
  const platform::IniFile ini(fileName);
  ReadAdapter(ini, s.PortType, s.PortNum, report);
  s.chips.clear();
  for (const std::string& text : ini.Keys("chips")) {
    Chip chip;
    if (!ChipKey(text, chip.key)) {
      report.ShowMessage("The chips' keys must be whole numbers (0, 1, 2, ...), not '" + text +
                         "'");
      report.Terminate();
      continue;
    }
    const auto same = [&](const Chip& c) { return c.key == chip.key; };
    if (std::any_of(s.chips.begin(), s.chips.end(), same)) {
      report.ShowMessage("Chip " + std::to_string(chip.key) + " is listed twice");
      report.Terminate();
      continue;
    }
    chip.keyText = text;
    s.chips.push_back(chip);
  }
  std::sort(s.chips.begin(), s.chips.end(),
            [](const Chip& a, const Chip& b) { return a.key < b.key; });
  if (s.chips.empty() && chipsRequired) {
    report.ShowMessage(
        "The settings name no chip: [chips] needs one at least, such as 0= and the 16 hex "
        "characters qx517-scan lists");
    report.Terminate();
  }
  std::vector<std::string> ids;
  for (Chip& chip : s.chips) {
    // Keys 0 and 1 in the words the window has for them.
    const std::string which = chip.key == 0   ? "the first chip"
                              : chip.key == 1 ? "the second chip"
                                              : "chip " + std::to_string(chip.key);
    ids.push_back(CheckedChipId(ini, chip.keyText, InvalidChipMessage(which), report));
    chip.name = ini.ReadString("names", chip.keyText, "");
  }
  for (std::size_t i = 0; i < s.chips.size(); ++i) ConvertChipId(ids[i], s.chips[i].rom);
}

}  // namespace settings
