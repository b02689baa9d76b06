// The application object and dialogs the window is written against, over Qt Widgets.
#pragma once

#include <exception>
#include <memory>
#include <string>

class QWidget;

namespace ui {

// The application object. One per process; the program entry creates it and hands it to the
// main window.
class Application {
 public:
  Application(int& argc, char** argv);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Shows mainForm and processes messages until termination is requested; at least one
  // message is handled even when termination was requested before. Returns the exit status.
  int Run(QWidget& mainForm);

  // Processes every pending message, then returns.
  void ProcessMessages();

  // Requests termination: returns at once; the loop of Run ends when control reaches it.
  // Message boxes opened afterwards close at once.
  void Terminate();
  bool Terminated() const;

  // Full path of the program file, and the title: its name without directory and without
  // anything from the first "." on, every character after the first in lower case.
  std::string ExeName() const;
  std::string Title() const;

  // A modal message box captioned with the title: no icon, OK only (Enter and Esc close it),
  // text wrapped to half the screen's width, centred on the screen, every other window of
  // the program disabled while it is open. The box's child widgets are named "message" (the
  // text), "icon" (only in the error report) and "ok".
  void ShowMessage(const std::string& text);

  // The default error report: the error's message with a full stop added when its last
  // character sorts after ".", an error icon, OK, the title as caption. Like the message box,
  // it closes at once when termination was requested before it opened.
  void ShowException(const std::exception& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The message text of the default error report, full stop rule applied.
std::string ErrorReportText(const std::string& message);

// Title rule applied to a program file path ("/opt/QX517.bin" gives "Qx517").
std::string TitleFromExeName(const std::string& exeName);

}  // namespace ui
