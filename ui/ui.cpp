#include "ui/ui.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace ui {
namespace {

// The program's message box: caption, optional icon, wrapped text, one OK button. QMessageBox
// is not used because it brings its own icon, buttons and sizing rules.
class MessageBox : public QDialog {
 public:
  MessageBox(const QString& caption, const QString& text, bool errorIcon) {
    setWindowTitle(caption);
    setWindowModality(Qt::ApplicationModal);

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 800, 600);

    auto* row = new QHBoxLayout;
    if (errorIcon) {
      auto* icon = new QLabel(this);
      icon->setObjectName("icon");
      const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
      icon->setPixmap(
          style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, this).pixmap(size, size));
      icon->setAlignment(Qt::AlignTop);
      row->addWidget(icon, 0, Qt::AlignTop);
    }
    auto* message = new QLabel(text, this);
    message->setObjectName("message");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    // Wrap only where the text would be wider than half the screen; left to itself, a wrapping
    // label breaks even short texts onto several lines.
    const int maxWidth = avail.width() / 2;
    const QRect needed =
        message->fontMetrics().boundingRect(QRect(0, 0, maxWidth, 1 << 20), Qt::TextWordWrap, text);
    message->setMinimumWidth(std::min(needed.width() + 1, maxWidth));
    message->setMaximumWidth(maxWidth);
    row->addWidget(message, 1);

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName("ok");
    ok->setDefault(true);
    ok->setAutoDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addStretch(1);

    auto* outer = new QVBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->addLayout(row);
    outer->addLayout(buttons);

    avail_ = avail;
    ok->setFocus();
  }

 protected:
  void showEvent(QShowEvent* event) override {
    // The layout has settled the size by now; centre what the user sees, frame included.
    QRect frame = frameGeometry();
    frame.moveCenter(avail_.center());
    move(frame.topLeft());
    QDialog::showEvent(event);
  }

 private:
  QRect avail_;
};

}  // namespace

struct Application::Impl {
  std::unique_ptr<QApplication> qt;
  QEventLoop* loop = nullptr;  // the loop of Run while it runs
  bool terminated = false;

  void ShowBox(const std::string& text, bool errorIcon, const std::string& caption) {
    MessageBox box(QString::fromStdString(caption), QString::fromStdString(text), errorIcon);
    // A box opened after a termination request is shown and taken down again at once, so
    // that a program on its way out never waits for the user.
    if (terminated) QTimer::singleShot(0, &box, &QDialog::accept);
    box.exec();
  }
};

Application::Application(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
  impl_->qt = std::make_unique<QApplication>(argc, argv);
  // Closing the main window requests termination through the window itself; Qt's own rule
  // would leave the loop behind a modal box's back.
  impl_->qt->setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

int Application::Run(QWidget& mainForm) {
  mainForm.show();
  if (impl_->terminated) {
    // Requested during start-up: the window still gets its first round of messages.
    ProcessMessages();
    return 0;
  }
  QEventLoop loop;
  impl_->loop = &loop;
  const int rc = loop.exec();
  impl_->loop = nullptr;
  return rc;
}

void Application::ProcessMessages() {
  // Qt 6 cannot tell whether messages are pending; one pass over posted events and one over
  // the window system's queue handles everything that was waiting when the call was made.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Application::Terminate() {
  impl_->terminated = true;
  // exit() only marks the loop; it returns when control gets back to it.
  if (impl_->loop != nullptr) impl_->loop->exit(0);
}

bool Application::Terminated() const { return impl_->terminated; }

std::string Application::ExeName() const {
  return QCoreApplication::applicationFilePath().toStdString();
}

std::string Application::Title() const { return TitleFromExeName(ExeName()); }

void Application::ShowMessage(const std::string& text) { impl_->ShowBox(text, false, Title()); }

void Application::ShowException(const std::exception& error) {
  impl_->ShowBox(ErrorReportText(error.what()), true, Title());
}

std::string ErrorReportText(const std::string& message) {
  if (message.empty()) return message;
  const auto last = static_cast<unsigned char>(message.back());
  return last > 0x2E ? message + "." : message;
}

std::string TitleFromExeName(const std::string& exeName) {
  const size_t slash = exeName.find_last_of('/');
  std::string name = slash == std::string::npos ? exeName : exeName.substr(slash + 1);
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  const QString q = QString::fromStdString(name);
  if (q.isEmpty()) return name;
  return (q.left(1) + q.mid(1).toLower()).toStdString();
}

}  // namespace ui
