// The main window QX517f1: two Read buttons, their labels, Quit and the Celsius/Fahrenheit
// choice, the reading cycle behind the buttons and the start-up that reads qx517ini.txt.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sensor/sensor.h"

class QCloseEvent;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;

namespace ui {
class Application;
}

class TQX517f1 : public QWidget {
  Q_OBJECT

 public:
  // Creating the window runs FormCreate. programFile names the program file whose directory
  // holds the settings file; empty means the running program's own file. conversionTicks is
  // the clock of the readings' conversion wait: the tick counter, unless a test passes another.
  explicit TQX517f1(ui::Application& app, std::string programFile = {},
                    TickSource conversionTicks = platform::GetTickCount);
  ~TQX517f1() override;

 public slots:
  void FormCreate();
  void buQuitClick();
  void buReadTture1Click();
  void buReadTture0Click();
  void FetchNDisplayTture(uint8_t index);

 public:
  QPushButton* buReadTture0 = nullptr;
  QPushButton* buQuit = nullptr;
  QPushButton* buReadTture1 = nullptr;
  QLabel* laTture0 = nullptr;
  QLabel* laTture1 = nullptr;
  QFrame* paUnits = nullptr;
  QRadioButton* rbCelsius = nullptr;
  QRadioButton* rbFahrenheit = nullptr;

  // The program's state; all of it lives here.
  std::string ChipIdText[2];
  RomId ChipRom[2]{};
  RomId CurrentRom{};
  std::string IniFileName;
  std::unique_ptr<platform::IniFile> IniFile;  // open only while start-up reads or writes it
  int32_t PortNum = 0;
  int32_t PortType = 0;
  int32_t SessionHandle = 0;
  uint8_t SessionStatus = 0;
  double Tture = 0.0;

  // Settings steps of start-up (settings.cpp).
  void WriteIniTemplate();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ReadSettings();
  // Runs an event handler the way the platform's message dispatch does: an exception that
  // leaves it goes to the default error report.
  template <typename Handler>
  void Dispatch(Handler handler);
  void SetCaption(QLabel* label, const std::string& text);

  ui::Application& app_;
  std::string programFile_;
  TickSource conversionTicks_;
};
