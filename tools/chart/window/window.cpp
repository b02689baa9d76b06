#include "tools/chart/window/window.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>

#include "sensor/sensor.h"

namespace qx517chart {

namespace {

// Colours no other part of the window uses, so each line can be found in a screenshot.
const QColor kLineColour[kChips] = {QColor(214, 39, 40), QColor(31, 90, 214)};
constexpr int kFollowMs = 1000;
constexpr int64_t kMinShownMs = 60000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;

// The wheel moves the time shown a tenth of the plot sideways, as a scroll bar would.
class ScrollingChartView final : public QChartView {
 public:
  using QChartView::QChartView;

 protected:
  void wheelEvent(QWheelEvent* e) override {
    const QPoint steps = e->angleDelta() / 120;
    const int ticks = steps.y() != 0 ? steps.y() : steps.x();
    if (ticks != 0) chart()->scroll(-ticks * chart()->plotArea().width() / 10, 0);
    e->accept();
  }
};

QLabel* ValueLabel(const QString& description) {
  auto* label = new QLabel(QStringLiteral("\u2013"));
  label->setAccessibleDescription(description);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

ChartWindow::ChartWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("QX517 chart"));

  chart_ = new QChart;
  chart_->legend()->setAlignment(Qt::AlignBottom);
  axisX_ = new QDateTimeAxis;
  axisY_ = new QValueAxis;
  axisY_->setLabelFormat(QStringLiteral("%.1f"));
  chart_->addAxis(axisX_, Qt::AlignBottom);
  chart_->addAxis(axisY_, Qt::AlignLeft);
  for (int chip = 0; chip < kChips; ++chip) {
    ChipView& v = chips_[chip];
    v.title = new QLabel;
    v.title->setStyleSheet(
        QStringLiteral("font-weight: bold; color: %1").arg(kLineColour[chip].darker(130).name()));
    const QString which = QStringLiteral("chip %1 ").arg(chip);
    v.current = ValueLabel(which + QStringLiteral("current"));
    v.min = ValueLabel(which + QStringLiteral("minimum"));
    v.max = ValueLabel(which + QStringLiteral("maximum"));
    v.count = ValueLabel(which + QStringLiteral("readings"));
  }
  view_ = new ScrollingChartView(chart_);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setRubberBand(QChartView::HorizontalRubberBand);
  view_->setMinimumSize(480, 300);

  auto* side = new QVBoxLayout;
  for (int chip = 0; chip < kChips; ++chip) {
    ChipView& v = chips_[chip];
    auto* box = new QGroupBox;
    auto* form = new QFormLayout(box);
    form->addRow(v.title);
    form->addRow(tr("Current"), v.current);
    form->addRow(tr("Minimum"), v.min);
    form->addRow(tr("Maximum"), v.max);
    form->addRow(v.count);
    side->addWidget(box);
  }
  side->addStretch(1);
  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  row->addWidget(view_, 1);
  row->addLayout(side);
  setCentralWidget(central);

  auto* tools = addToolBar(tr("View"));
  tools->setMovable(false);
  unit_ = new QComboBox;
  unit_->addItems({QStringLiteral("\u00B0C"), QStringLiteral("\u00B0F")});
  unit_->setAccessibleName(tr("Unit"));
  tools->addWidget(unit_);
  spanBox_ = new QComboBox;
  spanBox_->addItems({tr("Last hour"), tr("Last day"), tr("All")});
  spanBox_->setCurrentIndex(2);
  spanBox_->setAccessibleName(tr("Time shown"));
  tools->addWidget(spanBox_);
  QAction* reset = tools->addAction(tr("Reset zoom"), this, &ChartWindow::ResetZoom);
  reset->setShortcut(Qt::Key_Escape);
  reset->setToolTip(
      tr("Back to the time chosen (drag across the chart to zoom in; the right "
         "button zooms out; the wheel scrolls)"));
  connect(unit_, &QComboBox::currentIndexChanged, this, [this](int i) { SetFahrenheit(i == 1); });
  connect(spanBox_, &QComboBox::currentIndexChanged, this, [this](int i) {
    SetSpan(i == 0 ? Span::kHour : i == 1 ? Span::kDay : Span::kAll);
  });

  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(tr("Save chart as &PNG..."), QKeySequence::Save, this,
                  [this] { ChooseFile(true); });
  file->addAction(tr("Save readings as &CSV..."), this, [this] { ChooseFile(false); });
  file->addSeparator();
  file->addAction(tr("&Quit"), QKeySequence::Quit, this, &QWidget::close);

  logTimer_ = new QTimer(this);
  logTimer_->setInterval(kFollowMs);
  connect(logTimer_, &QTimer::timeout, this, &ChartWindow::PollLog);
  connect(axisX_, &QDateTimeAxis::rangeChanged, this, [this] { OnRangeChanged(); });
  connect(chart_, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
    if (static_cast<int>(area.width()) != columns_) Refresh();
  });
  resize(960, 540);
  NameLines();
  Refresh();
}

ChartWindow::~ChartWindow() = default;

void ChartWindow::SetChip(int chip, const std::string& id, const std::string& family) {
  model_.SetChip(chip, id, family);
  NameLines();
}

void ChartWindow::NameLines() {
  for (int chip = 0; chip < kChips; ++chip) {
    const Line& line = model_.line(chip);
    const QString name = line.id.empty()
                             ? QStringLiteral("chip %1").arg(chip)
                             : QStringLiteral("%1  %2").arg(QString::fromStdString(line.id),
                                                            QString::fromStdString(line.family));
    chips_[chip].title->setText(QStringLiteral("%1: %2").arg(chip).arg(name));
    if (!chips_[chip].segments.empty()) chips_[chip].segments.front()->setName(name);
  }
}

double ChartWindow::Shown(double celsius) const {
  return fahrenheit_ ? CelsiusToFahrenheit(static_cast<float>(celsius)) : celsius;
}

QString ChartWindow::Degrees(double celsius) const {
  return QString::fromStdString(qx517reading::FormatValue(Shown(celsius))) +
         (fahrenheit_ ? QStringLiteral(" \u00B0F") : QStringLiteral(" \u00B0C"));
}

void ChartWindow::AddReading(const qx517reading::Reading& r) {
  Point p;
  if (!FromReading(r, false, p)) return;
  const bool named = !model_.line(r.chip).id.empty();
  model_.Add(r.chip, SettingsHex(r.rom), FamilyName(r.rom[0]), p);
  if (!named) NameLines();
  if (!r.ok) {
    statusBar()->showMessage(
        QStringLiteral("chip %1 (%2) at %3: RZN error %4, Dallas error %5: %6")
            .arg(r.chip)
            .arg(QString::fromStdString(SettingsHex(r.rom)))
            .arg(QDateTime::fromSecsSinceEpoch(r.time).toString(QStringLiteral("HH:mm:ss")))
            .arg(r.status)
            .arg(r.driverResult)
            .arg(QString::fromStdString(r.error)));
  }
  Refresh();
}

bool ChartWindow::OpenLog(const QString& path, QString& why) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    why = f.errorString();
    return false;
  }
  if (f.isSequential()) {
    why = tr("not a regular file");
    return false;
  }
  f.close();
  logPath_ = path;
  setWindowTitle(QStringLiteral("QX517 chart \u2013 %1").arg(QFileInfo(path).fileName()));
  ReadLogFrom(true);
  logTimer_->start();
  return true;
}

void ChartWindow::PollLog() {
  if (logPath_.isEmpty()) return;
  const QFileInfo info(logPath_);
  if (!info.exists()) return;  // being replaced: look again at the next poll
  if (info.size() < logOffset_) {
    ReadLogFrom(true);  // truncated or rewritten
  } else if (info.size() > logOffset_) {
    ReadLogFrom(false);
  }
}

void ChartWindow::ReadLogFrom(bool fromStart) {
  if (fromStart) {
    model_.Clear();
    logReader_.Reset();
    logOffset_ = 0;
  }
  QFile f(logPath_);
  if (!f.open(QIODevice::ReadOnly) || !f.seek(logOffset_)) return;
  // Bounded, so a file that grows without end cannot hold the window up.
  const QByteArray bytes = f.read(std::int64_t{256} << 20);
  logOffset_ += bytes.size();
  const std::size_t failedBefore = model_.StatsIn(0, INT64_MIN, INT64_MAX).failed +
                                   model_.StatsIn(1, INT64_MIN, INT64_MAX).failed;
  logReader_.Feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                  model_);
  NameLines();
  QString message =
      tr("%1: %2 readings").arg(QFileInfo(logPath_).fileName()).arg(logReader_.rows());
  std::size_t failed = 0;
  const Point* lastFailure = nullptr;
  for (int chip = 0; chip < kChips; ++chip) {
    for (const Point& p : model_.line(chip).points) {
      if (p.ok()) continue;
      ++failed;
      if (lastFailure == nullptr || p.timeMs >= lastFailure->timeMs) lastFailure = &p;
    }
  }
  if (failed > 0) message += tr(", %1 failed").arg(failed);
  if (logReader_.badLines() > 0) {
    message += tr("; %1 lines not understood (%2)")
                   .arg(logReader_.badLines())
                   .arg(QString::fromStdString(logReader_.lastBadLine()));
  }
  if (lastFailure != nullptr && failed > failedBefore) {
    message += tr("; the last failure, at %1: %2")
                   .arg(QDateTime::fromMSecsSinceEpoch(lastFailure->timeMs)
                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                   .arg(QString::fromStdString(
                       qx517reading::ErrorWords(lastFailure->status, lastFailure->driverResult)));
  }
  statusBar()->showMessage(message);
  Refresh();
}

bool ChartWindow::SavePng(const QString& path) { return view_->grab().save(path, "PNG"); }

bool ChartWindow::SaveCsv(const QString& path, QString& why) {
  QSaveFile f(path);
  const std::string csv = ToCsv(model_, fahrenheit_);
  if (!f.open(QIODevice::WriteOnly) ||
      f.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
      !f.commit()) {
    why = f.errorString();
    return false;
  }
  return true;
}

void ChartWindow::ChooseFile(bool png) {
  const QString path =
      png ? QFileDialog::getSaveFileName(this, tr("Save chart"), QStringLiteral("chart.png"),
                                         tr("PNG images (*.png)"))
          : QFileDialog::getSaveFileName(this, tr("Save readings"), QStringLiteral("readings.csv"),
                                         tr("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  QString why;
  const bool saved = png ? SavePng(path) : SaveCsv(path, why);
  statusBar()->showMessage(saved ? tr("Saved %1").arg(path)
                                 : tr("Could not save %1: %2").arg(path, why));
}

void ChartWindow::SetFahrenheit(bool on) {
  fahrenheit_ = on;
  if (unit_->currentIndex() != (on ? 1 : 0)) unit_->setCurrentIndex(on ? 1 : 0);
  Refresh();
}

void ChartWindow::SetSpan(Span span) {
  span_ = span;
  const int index = span == Span::kHour ? 0 : span == Span::kDay ? 1 : 2;
  if (spanBox_->currentIndex() != index) spanBox_->setCurrentIndex(index);
  ResetZoom();
}

void ChartWindow::ResetZoom() {
  zoomed_ = false;
  Refresh();
}

void ChartWindow::ZoomTo(int64_t t0, int64_t t1) {
  zoomed_ = true;
  t0_ = std::min(t0, t1);
  t1_ = std::max({t0, t1, t0_ + 1000});
  Refresh();
}

void ChartWindow::OnRangeChanged() {
  if (refreshing_) return;
  ZoomTo(axisX_->min().toMSecsSinceEpoch(), axisX_->max().toMSecsSinceEpoch());
}

std::vector<std::vector<QPointF>> ChartWindow::Drawn(int chip) const {
  std::vector<std::vector<QPointF>> out;
  for (QLineSeries* s : chips_[chip].segments) {
    if (s->count() == 0) continue;
    const QList<QPointF> points = s->points();
    out.emplace_back(points.begin(), points.end());
  }
  return out;
}

QString ChartWindow::CurrentText(int chip) const { return chips_[chip].current->text(); }
QString ChartWindow::MinText(int chip) const { return chips_[chip].min->text(); }
QString ChartWindow::MaxText(int chip) const { return chips_[chip].max->text(); }
QString ChartWindow::StatusText() const { return statusBar()->currentMessage(); }

void ChartWindow::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  if (!zoomed_) {
    int64_t first = 0;
    int64_t last = 0;
    if (!model_.Span(first, last)) first = last = QDateTime::currentMSecsSinceEpoch();
    t1_ = last;
    t0_ = span_ == Span::kHour ? last - kHourMs : span_ == Span::kDay ? last - kDayMs : first;
    if (t1_ - t0_ < kMinShownMs) t0_ = t1_ - kMinShownMs;
  }
  axisX_->setRange(QDateTime::fromMSecsSinceEpoch(t0_), QDateTime::fromMSecsSinceEpoch(t1_));
  const int64_t shown = t1_ - t0_;
  // Seconds for a short time, the day for one that may cross midnight.
  axisX_->setFormat(shown <= 2 * kHourMs    ? QStringLiteral("HH:mm:ss")
                    : shown <= 12 * kHourMs ? QStringLiteral("HH:mm")
                                            : QStringLiteral("dd MMM HH:mm"));
  columns_ = std::max(100, static_cast<int>(chart_->plotArea().width()));

  bool any = false;
  double low = 0.0;
  double high = 0.0;
  for (int chip = 0; chip < kChips; ++chip) {
    ChipView& v = chips_[chip];
    const Line& line = model_.line(chip);
    const Reduced r = Reduce(line, t0_, t1_, columns_, model_.BreakMs(chip));
    for (std::size_t k = v.segments.size(); k < std::max<std::size_t>(1, r.segments.size()); ++k) {
      auto* s = new QLineSeries;
      QPen pen(kLineColour[chip]);
      pen.setWidth(3);
      s->setPen(pen);
      chart_->addSeries(s);
      s->attachAxis(axisX_);
      s->attachAxis(axisY_);
      // One legend entry per chip, however many pieces its line has.
      if (k > 0) {
        for (QLegendMarker* m : chart_->legend()->markers(s)) m->setVisible(false);
      }
      v.segments.push_back(s);
    }
    for (std::size_t k = 0; k < v.segments.size(); ++k) {
      QList<QPointF> points;
      if (k < r.segments.size()) {
        points.reserve(static_cast<qsizetype>(r.segments[k].size()));
        for (const XY& xy : r.segments[k]) points.append(QPointF(xy.x, Shown(xy.y)));
      }
      v.segments[k]->replace(points);
    }
    if (r.pointsOut > 0) {
      low = any ? std::min(low, Shown(r.min)) : Shown(r.min);
      high = any ? std::max(high, Shown(r.max)) : Shown(r.max);
      any = true;
    }

    const Stats s = model_.StatsIn(chip, t0_, t1_);
    const bool good = s.readings > s.failed;
    v.min->setText(good ? Degrees(s.min) : QStringLiteral("\u2013"));
    v.max->setText(good ? Degrees(s.max) : QStringLiteral("\u2013"));
    if (line.points.empty()) {
      v.current->setText(QStringLiteral("\u2013"));
    } else {
      v.current->setText(line.points.back().ok() ? Degrees(line.points.back().celsius)
                                                 : tr("failed"));
    }
    v.count->setText(tr("%1 readings shown, %2 failed").arg(s.readings).arg(s.failed));
  }
  NameLines();
  if (!any) {
    low = Shown(0.0);
    high = Shown(30.0);
  }
  const double pad = std::max(0.5, (high - low) * 0.1);
  axisY_->setRange(low - pad, high + pad);
  axisY_->setTitleText(fahrenheit_ ? QStringLiteral("\u00B0F") : QStringLiteral("\u00B0C"));
  refreshing_ = false;
}

}  // namespace qx517chart
