// Start-up's settings steps: qx517ini.txt next to the program names the adapter and the two
// chips. A missing file gets the template; the checks of an existing one (settings/) show their
// messages in boxes and ask the program to end, and start-up goes on.
#include "settings/settings.h"

#include <string>

#include "app/QX517u1.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace {

const char kNumberTemplate[] = "you must put number here";
const char kChipTemplate[] = "you must put 16 hex characters here";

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

void TQX517f1::ReadSettings() {
  if (!platform::FileExists(IniFileName)) {
    WriteIniTemplate();
    return;
  }
  // Boxes for the checks' messages; the program ends once the message loop is reached.
  class Boxes final : public settings::Reporter {
   public:
    explicit Boxes(ui::Application& app) : app_(app) {}
    void ShowMessage(const std::string& text) override { app_.ShowMessage(text); }
    void Terminate() override { app_.Terminate(); }

   private:
    ui::Application& app_;
  } boxes(app_);

  // Starts from the fields as they stand: a failed check leaves the rest as it was.
  settings::Settings read{
      PortType, PortNum, {ChipIdText[0], ChipIdText[1]}, {ChipRom[0], ChipRom[1]}};
  const auto keep = [&] {
    PortType = read.PortType;
    PortNum = read.PortNum;
    for (int i = 0; i < 2; ++i) {
      ChipIdText[i] = read.ChipIdText[i];
      ChipRom[i] = read.ChipRom[i];
    }
  };
  try {
    settings::Read(IniFileName, read, boxes);
  } catch (...) {
    keep();  // what was converted before a bad pair stays, as the readings then use it
    throw;
  }
  keep();
}
