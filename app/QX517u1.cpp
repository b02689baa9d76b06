#include "app/QX517u1.h"

#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <exception>

#include "ui/ui.h"

namespace {

const char kSessionFailed[] =
    "DMLEstablishSession reported an error. Try again. It may simply be that MicroLan was busy.";

constexpr double kFailedReading = -999.0;

// The window's radio buttons are 73 pixels wide; "Fahrenheit" in the sans-serif font here fits
// only with a 13-pixel circle and a 2-pixel gap, not the default style's.
class CompactRadioStyle : public QProxyStyle {
 public:
  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    if (metric == PM_ExclusiveIndicatorWidth || metric == PM_ExclusiveIndicatorHeight) return 13;
    if (metric == PM_RadioButtonLabelSpacing) return 2;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
};

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect rect) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(rect);
  return b;
}

}  // namespace

TQX517f1::TQX517f1(ui::Application& app, std::string programFile, TickSource conversionTicks)
    : app_(app),
      programFile_(std::move(programFile)),
      conversionTicks_(std::move(conversionTicks)) {
  setObjectName("QX517f1");
  setWindowTitle("QX517");
  // An outer size of 322 x 163 with a frame and caption of 8 x 27 pixels.
  move(21, 66);
  resize(314, 136);
  QFont font("Sans Serif");
  font.setPixelSize(11);
  setFont(font);

  laTture0 = new QLabel(this);
  laTture0->setObjectName("laTture0");
  laTture0->move(32, 56);
  SetCaption(laTture0, "laTture0");
  laTture1 = new QLabel(this);
  laTture1->setObjectName("laTture1");
  laTture1->move(128, 56);
  SetCaption(laTture1, "laTture1");

  buReadTture0 = MakeButton(this, "buReadTture0", "Read Tture0", QRect(16, 16, 75, 25));
  buQuit = MakeButton(this, "buQuit", "Quit", QRect(192, 16, 89, 25));
  buReadTture1 = MakeButton(this, "buReadTture1", "Read Tture1", QRect(112, 16, 75, 25));

  paUnits = new QFrame(this);
  paUnits->setObjectName("paUnits");
  paUnits->setFrameStyle(QFrame::Panel | QFrame::Raised);
  paUnits->setLineWidth(1);
  paUnits->setGeometry(192, 48, 89, 49);
  rbCelsius = new QRadioButton("Celsius", paUnits);
  rbCelsius->setObjectName("rbCelsius");
  rbCelsius->setGeometry(8, 8, 73, 17);
  rbCelsius->setChecked(true);
  rbFahrenheit = new QRadioButton("Fahrenheit", paUnits);
  rbFahrenheit->setObjectName("rbFahrenheit");
  rbFahrenheit->setGeometry(8, 24, 73, 17);
  // A child made after the radio buttons, so it outlives them.
  auto* radioStyle = new CompactRadioStyle;
  radioStyle->setParent(this);
  rbCelsius->setStyle(radioStyle);
  rbFahrenheit->setStyle(radioStyle);

  setTabOrder(buReadTture0, buQuit);
  setTabOrder(buQuit, buReadTture1);
  setTabOrder(buReadTture1, rbCelsius);
  setTabOrder(rbCelsius, rbFahrenheit);

  connect(buReadTture0, &QPushButton::clicked, this,
          [this] { Dispatch([this] { buReadTture0Click(); }); });
  connect(buQuit, &QPushButton::clicked, this, [this] { Dispatch([this] { buQuitClick(); }); });
  connect(buReadTture1, &QPushButton::clicked, this,
          [this] { Dispatch([this] { buReadTture1Click(); }); });

  // The OnCreate event: what escapes it is reported, and the window is created all the same.
  Dispatch([this] { FormCreate(); });
}

TQX517f1::~TQX517f1() = default;

template <typename Handler>
void TQX517f1::Dispatch(Handler handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    app_.ShowException(e);
  }
}

void TQX517f1::SetCaption(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
  label->adjustSize();  // labels size themselves to their caption
}

void TQX517f1::FormCreate() {
  setWindowTitle("QX51724 Aug 06");
  const std::string exe = programFile_.empty() ? app_.ExeName() : programFile_;
  IniFileName = platform::ExtractFileDir(exe) + "/qx517ini.txt";
  ReadSettings();
}

void TQX517f1::buQuitClick() { app_.Terminate(); }

void TQX517f1::buReadTture1Click() { FetchNDisplayTture(1); }

void TQX517f1::buReadTture0Click() { FetchNDisplayTture(0); }

void TQX517f1::closeEvent(QCloseEvent* event) {
  app_.Terminate();
  event->accept();
}

void TQX517f1::FetchNDisplayTture(uint8_t index) {
  const int i = index == 0 ? 0 : 1;
  QLabel* label = i == 0 ? laTture0 : laTture1;
  SetCaption(label, "One moment...");
  // Repaint before the long reading. A click waiting here runs a whole cycle of its own
  // before this one opens its session, so sessions never overlap.
  app_.ProcessMessages();

  DMLEstablishSession(PortNum, PortType, SessionStatus, SessionHandle);
  if (SessionStatus != 0) {
    app_.ShowMessage(kSessionFailed);
    return;
  }

  CurrentRom = ChipRom[i];
  uint8_t msb = 0;
  uint8_t lsb = 0;
  SensorStatus status = 0;
  DriverResult driverResult = 0;
  DMLReadTture(msb, lsb, status, driverResult, SessionHandle, CurrentRom, conversionTicks_);
  if (status != 0) {
    app_.ShowMessage("Problem encountered reading DS1820. RZN Error: " + std::to_string(status) +
                     " , Dallas error: " + std::to_string(driverResult));
    Tture = kFailedReading;
  } else if (!ToCelsius(CurrentRom, msb, lsb, Tture)) {
    // No decoder for this family: show the failed-reading marker rather than a stale value
    // that would pass for this chip's reading.
    Tture = kFailedReading;
  }

  if (rbFahrenheit->isChecked()) Tture = CelsiusToFahrenheit(static_cast<float>(Tture));
  SetCaption(label, platform::FormatFixed(Tture, 5, 2, platform::LocaleDecimalSeparator()));
}
