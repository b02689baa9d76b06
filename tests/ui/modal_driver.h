// Drives the program's modal boxes from a test: records every box as it is shown (caption,
// text, whether it has an icon) and answers the box that is open, the way a user would.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct SeenBox {
  std::string caption;
  std::string text;
  bool icon = false;
};

class ModalDriver : public QObject {
 public:
  // Leave: do not answer (boxes that are meant to close by themselves). Whatever the answer,
  // a box still open after the watchdog's time is closed and counted in forcedCloses, so a
  // failing test never hangs.
  enum class Answer { ClickOk, Enter, Escape, Leave };

  explicit ModalDriver(Answer answer = Answer::ClickOk, int watchdogMs = 5000)
      : answer_(answer), watchdogMs_(watchdogMs) {
    qApp->installEventFilter(this);
    connect(&poll_, &QTimer::timeout, this, [this] { Poll(); });
    poll_.start(10);
  }
  ~ModalDriver() override { qApp->removeEventFilter(this); }

  std::vector<SeenBox> seen;
  int forcedCloses = 0;
  // Called with the open box before it is answered (checks on geometry, other windows).
  std::function<void(QDialog&)> onOpen;

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& b : seen) out.push_back(b.text);
    return out;
  }

 protected:
  bool eventFilter(QObject* obj, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      auto* box = qobject_cast<QDialog*>(obj);
      if (box != nullptr && box->isWindow()) {
        SeenBox s;
        s.caption = box->windowTitle().toStdString();
        if (auto* m = box->findChild<QLabel*>("message")) s.text = m->text().toStdString();
        s.icon = box->findChild<QLabel*>("icon") != nullptr;
        seen.push_back(s);
      }
    }
    return QObject::eventFilter(obj, event);
  }

 private:
  void Poll() {
    auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      current_ = nullptr;
      return;
    }
    if (box != current_.data()) {
      current_ = box;
      openedFor_ = 0;
      answered_ = false;
      if (onOpen) onOpen(*box);
    }
    openedFor_ += 10;
    if (openedFor_ >= watchdogMs_) {
      ++forcedCloses;
      box->reject();
      return;
    }
    if (answered_ || answer_ == Answer::Leave) return;
    answered_ = true;
    switch (answer_) {
      case Answer::ClickOk:
        if (auto* ok = box->findChild<QPushButton*>("ok")) ok->click();
        break;
      case Answer::Enter:
        QTest::keyClick(box, Qt::Key_Return);
        break;
      case Answer::Escape:
        QTest::keyClick(box, Qt::Key_Escape);
        break;
      case Answer::Leave:
        break;
    }
  }

  Answer answer_;
  int watchdogMs_;
  QTimer poll_;
  QPointer<QDialog> current_;
  int openedFor_ = 0;
  bool answered_ = false;
};

}  // namespace test_support
