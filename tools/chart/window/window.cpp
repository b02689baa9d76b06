#include "tools/chart/window/window.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QSaveFile>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <functional>

#include "sensor/sensor.h"

namespace qx517chart {

namespace {

// Colours far apart, and from the rest of the window, so each line can be told from the others
// (and found in a screenshot); past ten, the pens are dashed as well.
const QColor kLineColour[] = {QColor(214, 39, 40),   QColor(31, 90, 214),   QColor(44, 160, 44),
                              QColor(148, 103, 189), QColor(255, 127, 14),  QColor(23, 190, 207),
                              QColor(140, 86, 75),   QColor(227, 119, 194), QColor(127, 127, 127),
                              QColor(188, 189, 34)};
constexpr int kColours = static_cast<int>(std::size(kLineColour));
constexpr int kFollowMs = 1000;
constexpr int64_t kMinShownMs = 60000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
// What a zoom or a scroll may reach: times of the chips' years, never near an overflow.
constexpr int64_t kLatestMs = 4102444800000;  // 2100-01-01
constexpr double kHoverPixels = 24.0;
constexpr double kStripPixels = 10.0;  // the failure marks' height, above the time axis
constexpr int kRecent = 8;
const QString kRecentKey = QStringLiteral("recentFiles");

const UtcOffset kLocal = LocalOffsetMs;

// The wheel moves the time shown a tenth of the plot sideways, as a scroll bar would; the
// pointer shows the reading under it.
class ScrollingChartView final : public QChartView {
 public:
  ScrollingChartView(QChart* chart, std::function<void(QPoint, QPoint)> hover)
      : QChartView(chart), hover_(std::move(hover)) {
    setMouseTracking(true);
  }

 protected:
  void wheelEvent(QWheelEvent* e) override {
    const QPoint steps = e->angleDelta() / 120;
    const int ticks = steps.y() != 0 ? steps.y() : steps.x();
    if (ticks != 0) chart()->scroll(-ticks * chart()->plotArea().width() / 10, 0);
    e->accept();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    QChartView::mouseMoveEvent(e);
    if (e->buttons() == Qt::NoButton) {
      hover_(e->position().toPoint(), e->globalPosition().toPoint());
    }
  }

 private:
  std::function<void(QPoint, QPoint)> hover_;
};

QLabel* ValueLabel(const QString& description) {
  auto* label = new QLabel(QStringLiteral("\u2013"));
  label->setAccessibleDescription(description);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The failed readings as short marks along the bottom of the plot, in their chip's colour.
class FailureStrip final : public QGraphicsItem {
 public:
  struct Mark {
    double timeMs;
    QColor colour;
    int chip;
    qx517chart::Mark mark;
  };

  explicit FailureStrip(QChart* chart) : QGraphicsItem(chart), chart_(chart) { setZValue(20); }

  void Set(std::vector<Mark> marks, int64_t t0, int64_t t1) {
    prepareGeometryChange();
    marks_ = std::move(marks);
    t0_ = t0;
    t1_ = t1;
    update();
  }
  const std::vector<Mark>& marks() const { return marks_; }
  double X(double timeMs) const {
    const QRectF plot = chart_->plotArea();
    return plot.left() +
           (timeMs - static_cast<double>(t0_)) / std::max(1.0, double(t1_ - t0_)) * plot.width();
  }
  QRectF boundingRect() const override { return chart_->plotArea().adjusted(-2, -2, 2, 2); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    const QRectF plot = chart_->plotArea();
    for (const Mark& m : marks_) {
      const double x = X(m.timeMs);
      painter->setPen(QPen(m.colour, 2));
      painter->drawLine(QPointF(x, plot.bottom() - kStripPixels), QPointF(x, plot.bottom()));
    }
  }

 private:
  QChart* chart_;
  std::vector<Mark> marks_;
  int64_t t0_ = 0;
  int64_t t1_ = 1;
};

ChartWindow::ChartWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("QX517 chart"));
  setAcceptDrops(true);

  chart_ = new QChart;
  chart_->legend()->setAlignment(Qt::AlignBottom);
  axisX_ = new QCategoryAxis;
  axisX_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  axisY_ = new QValueAxis;
  axisY_->setTickType(QValueAxis::TicksDynamic);
  axisY_->setTickAnchor(0.0);
  chart_->addAxis(axisX_, Qt::AlignBottom);
  chart_->addAxis(axisY_, Qt::AlignLeft);
  hoverDot_ = new QScatterSeries;
  hoverDot_->setMarkerSize(9);
  hoverDot_->setColor(Qt::black);
  chart_->addSeries(hoverDot_);
  hoverDot_->attachAxis(axisX_);
  hoverDot_->attachAxis(axisY_);
  for (QLegendMarker* m : chart_->legend()->markers(hoverDot_)) m->setVisible(false);
  strip_ = new FailureStrip(chart_);

  view_ = new ScrollingChartView(chart_, [this](QPoint at, QPoint global) {
    const QString text = HoverAt(at);
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(global, text, view_);
    }
  });
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setRubberBand(QChartView::HorizontalRubberBand);
  view_->setMinimumSize(480, 300);
  // Dropped files are the window's.
  view_->setAcceptDrops(false);
  view_->viewport()->setAcceptDrops(false);

  auto* sideWidget = new QWidget;
  side_ = new QVBoxLayout(sideWidget);
  side_->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidget(sideWidget);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumWidth(250);
  auto* central = new QWidget;
  auto* row = new QHBoxLayout(central);
  row->addWidget(view_, 1);
  row->addWidget(scroll);
  setCentralWidget(central);

  auto* tools = addToolBar(tr("View"));
  tools->setMovable(false);
  unit_ = new QComboBox;
  unit_->addItems({QStringLiteral("\u00B0C"), QStringLiteral("\u00B0F")});
  unit_->setAccessibleName(tr("Unit"));
  tools->addWidget(unit_);
  spanBox_ = new QComboBox;
  spanBox_->addItems(
      {tr("Last hour"), tr("Last day"), tr("Last week"), tr("All"), tr("Chosen range...")});
  spanBox_->setCurrentIndex(3);
  spanBox_->setAccessibleName(tr("Time shown"));
  tools->addWidget(spanBox_);
  QAction* reset = tools->addAction(tr("Reset zoom"), this, &ChartWindow::ResetZoom);
  reset->setShortcut(Qt::Key_Escape);
  reset->setToolTip(
      tr("Back to the time chosen (drag across the chart to zoom in; the right "
         "button zooms out; the wheel scrolls)"));
  connect(unit_, &QComboBox::currentIndexChanged, this, [this](int i) { SetFahrenheit(i == 1); });
  connect(spanBox_, &QComboBox::activated, this, [this](int i) {
    if (i == 4) {
      ChooseRange();
    } else {
      SetSpan(static_cast<Span>(i));
    }
  });

  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(tr("&Open log..."), QKeySequence::Open, this, &ChartWindow::ChooseLog);
  recentMenu_ = file->addMenu(tr("Open &recent"));
  file->addSeparator();
  file->addAction(tr("Save chart as &PNG..."), QKeySequence::Save, this,
                  [this] { ChooseFile(true); });
  file->addAction(tr("Save readings as &CSV..."), this, [this] { ChooseFile(false); });
  file->addSeparator();
  file->addAction(tr("&Quit"), QKeySequence::Quit, this, &QWidget::close);
  FillRecent();

  logTimer_ = new QTimer(this);
  logTimer_->setInterval(kFollowMs);
  connect(logTimer_, &QTimer::timeout, this, &ChartWindow::PollLog);
  connect(axisX_, &QValueAxis::rangeChanged, this, [this] { OnRangeChanged(); });
  connect(chart_, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
    if (static_cast<int>(area.width()) != columns_) {
      ScheduleRefresh();
    } else {
      strip_->update();
    }
  });
  resize(1000, 560);
  Refresh();
}

ChartWindow::~ChartWindow() = default;

void ChartWindow::SetChip(int chip, const std::string& id, const std::string& family,
                          const std::string& name) {
  model_.SetChip(chip, id, family, name);
  SyncViews();
  NameLines();
}

ChartWindow::ChipView& ChartWindow::View(int chip) {
  auto found = chips_.find(chip);
  if (found != chips_.end()) return found->second;
  ChipView& v = chips_[chip];
  const int k = static_cast<int>(chips_.size() - 1);
  v.colour = kLineColour[k % kColours];
  v.title = new QLabel;
  v.title->setStyleSheet(
      QStringLiteral("font-weight: bold; color: %1").arg(v.colour.darker(130).name()));
  v.title->setWordWrap(true);
  const QString which = QStringLiteral("chip %1 ").arg(chip);
  v.current = ValueLabel(which + QStringLiteral("current"));
  v.min = ValueLabel(which + QStringLiteral("minimum"));
  v.max = ValueLabel(which + QStringLiteral("maximum"));
  v.count = ValueLabel(which + QStringLiteral("readings"));
  auto* box = new QGroupBox;
  auto* form = new QFormLayout(box);
  form->addRow(v.title);
  form->addRow(tr("Current"), v.current);
  form->addRow(tr("Minimum"), v.min);
  form->addRow(tr("Maximum"), v.max);
  form->addRow(v.count);
  v.box = box;
  // In the order of the chips, above the stretch.
  int at = 0;
  for (const auto& [c, other] : chips_) {
    if (c < chip) ++at;
  }
  side_->insertWidget(at, box);
  return v;
}

void ChartWindow::SyncViews() {
  // The lines of a log read again from its start may be others.
  const std::vector<Line>& lines = model_.lines();
  for (auto it = chips_.begin(); it != chips_.end();) {
    const int chip = it->first;
    if (std::any_of(lines.begin(), lines.end(), [chip](const Line& l) { return l.chip == chip; })) {
      ++it;
      continue;
    }
    for (QLineSeries* s : it->second.segments) {
      chart_->removeSeries(s);
      delete s;
    }
    delete it->second.box;
    it = chips_.erase(it);
  }
  for (const Line& l : lines) View(l.chip);
  // Colours by place among the chips, so a chip found later does not take another's.
  int k = 0;
  for (auto& [chip, v] : chips_) {
    const QColor colour = kLineColour[k % kColours];
    const bool dashed = k++ >= kColours;
    if (colour == v.colour) continue;
    v.colour = colour;
    v.title->setStyleSheet(
        QStringLiteral("font-weight: bold; color: %1").arg(colour.darker(130).name()));
    for (QLineSeries* s : v.segments) {
      QPen pen(colour);
      pen.setWidth(3);
      if (dashed) pen.setStyle(Qt::DashLine);
      s->setPen(pen);
    }
  }
}

void ChartWindow::NameLines() {
  for (auto& [chip, v] : chips_) {
    const QString name = Text(LineName(model_.line(chip)));
    v.title->setText(QStringLiteral("%1: %2").arg(chip).arg(name));
    if (!v.segments.empty()) v.segments.front()->setName(name);
  }
}

double ChartWindow::Shown(double celsius) const {
  return fahrenheit_ ? CelsiusToFahrenheit(static_cast<float>(celsius)) : celsius;
}

QString ChartWindow::Degrees(double celsius) const {
  return Text(qx517reading::FormatValue(Shown(celsius))) +
         (fahrenheit_ ? QStringLiteral(" \u00B0F") : QStringLiteral(" \u00B0C"));
}

void ChartWindow::AddReading(const qx517reading::Reading& r) {
  if (following_) return;  // a log is shown now
  Point p;
  if (!FromReading(r, false, p)) return;
  Failure failure{r.status, r.driverResult};
  const bool named = !model_.line(r.chip).id.empty();
  model_.SetChip(r.chip, SettingsHex(r.rom), FamilyName(r.rom[0]));
  model_.Add(r.chip, p, r.ok ? nullptr : &failure);
  if (!named) SyncViews();
  if (!r.ok) {
    statusBar()->showMessage(
        QStringLiteral("chip %1 (%2) at %3: RZN error %4, Dallas error %5: %6")
            .arg(r.chip)
            .arg(Text(SettingsHex(r.rom)))
            .arg(QDateTime::fromSecsSinceEpoch(r.time).toString(QStringLiteral("HH:mm:ss")))
            .arg(r.status)
            .arg(r.driverResult)
            .arg(Text(r.error)));
  }
  Refresh();
}

bool ChartWindow::OpenLog(const QString& path, QString& why) {
  follower_ = std::make_unique<LogFollower>(path.toStdString());
  logReader_.Reset();
  model_ = SeriesModel();
  following_ = true;
  zoomed_ = false;
  setWindowTitle(QStringLiteral("QX517 chart \u2013 %1").arg(QFileInfo(path).fileName()));
  PollLog();
  if (follower_->state() == LogFollower::State::kRefused) {
    logTimer_->stop();
    why = Text(follower_->problem());
    return false;
  }
  logTimer_->start();
  emit LogShown();
  return true;
}

void ChartWindow::PollLog() {
  if (!follower_) return;
  const LogFollower::Result r = follower_->Poll(logReader_, model_);
  if (r.restarted || r.grew) {
    SyncViews();
    Refresh();
  }
  if (r.restarted || r.grew || follower_->state() != LogFollower::State::kReading ||
      StatusText().isEmpty()) {
    ShowLogStatus();
  }
}

void ChartWindow::ShowLogStatus() {
  const QString name = QFileInfo(Text(follower_->path())).fileName();
  const QString problem = Text(follower_->problem());
  switch (follower_->state()) {
    case LogFollower::State::kWaiting:
      statusBar()->showMessage(model_.empty()
                                   ? tr("Waiting for %1 to appear: it does not exist yet").arg(name)
                                   : tr("%1 is gone; waiting for it to appear again").arg(name));
      return;
    case LogFollower::State::kUnreadable:
      statusBar()->showMessage(
          tr("Cannot read %1: %2; trying again every second").arg(name, problem));
      return;
    case LogFollower::State::kRefused:
      statusBar()->showMessage(
          tr("Not showing %1: it is %2 (File \u25B8 Open a log of qx517-log)").arg(name, problem));
      return;
    case LogFollower::State::kReading:
      break;
  }
  QString message = tr("%1: %2 readings").arg(name).arg(logReader_.rows());
  const std::size_t failed = model_.failed();
  if (failed > 0) message += tr(", %1 failed").arg(failed);
  if (logReader_.badLines() > 0) {
    message += tr("; %1 lines not understood (%2)")
                   .arg(logReader_.badLines())
                   .arg(Text(logReader_.lastBadLine()));
  }
  const Line* last = nullptr;
  for (const Line& l : model_.lines()) {
    if (!l.failedAt.empty() && (last == nullptr || l.failedAt.back() > last->failedAt.back())) {
      last = &l;
    }
  }
  if (last != nullptr) {
    const Failure& f = last->FailureOf(last->failedAt.back().second);
    message += tr("; the last failure, at %1: %2")
                   .arg(Text(FormatTime(last->failedAt.back().first, kLocal)))
                   .arg(Text(qx517reading::ErrorWords(f.status, f.driverResult)));
  }
  statusBar()->showMessage(message);
}

QString ChartWindow::PngTitle() const {
  QStringList names;
  for (const Line& l : model_.lines()) names << Text(LineName(l));
  if (names.isEmpty()) names << tr("No readings");
  return QStringLiteral("%1 \u2014 %2 to %3")
      .arg(names.join(QStringLiteral(", ")), Text(FormatTime(t0_, kLocal, false)),
           Text(FormatTime(t1_, kLocal, false)));
}

bool ChartWindow::SavePng(const QString& path) {
  // An image on its own says what and when.
  chart_->setTitle(PngTitle());
  chart_->layout()->activate();
  const bool saved = view_->grab().save(path, "PNG");
  chart_->setTitle(QString());
  chart_->layout()->activate();
  return saved;
}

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

void ChartWindow::ChooseLog() {
  const QString path = QFileDialog::getOpenFileName(this, tr("Open a log of qx517-log"), QString(),
                                                    tr("CSV logs (*.csv);;All files (*)"));
  if (!path.isEmpty()) OpenFromUser(path);
}

void ChartWindow::OpenFromUser(const QString& path) {
  QString why;
  if (OpenLog(path, why)) RememberRecent(QFileInfo(path).absoluteFilePath());
}

QStringList ChartWindow::RecentFiles() const {
  return QSettings().value(kRecentKey).toStringList();
}

void ChartWindow::RememberRecent(const QString& path) {
  QStringList recent = RecentFiles();
  recent.removeAll(path);
  recent.prepend(path);
  while (recent.size() > kRecent) recent.removeLast();
  QSettings().setValue(kRecentKey, recent);
  FillRecent();
}

void ChartWindow::FillRecent() {
  recentMenu_->clear();
  const QStringList recent = RecentFiles();
  for (const QString& path : recent) {
    recentMenu_->addAction(path, this, [this, path] { OpenFromUser(path); });
  }
  recentMenu_->setEnabled(!recent.isEmpty());
}

void ChartWindow::dragEnterEvent(QDragEnterEvent* e) {
  const QList<QUrl> urls = e->mimeData()->urls();
  if (!urls.isEmpty() && urls.front().isLocalFile()) e->acceptProposedAction();
}

void ChartWindow::dropEvent(QDropEvent* e) {
  const QList<QUrl> urls = e->mimeData()->urls();
  if (urls.isEmpty() || !urls.front().isLocalFile()) return;
  e->acceptProposedAction();
  OpenFromUser(urls.front().toLocalFile());
}

void ChartWindow::ChooseRange() {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(tr("Time to show"));
  auto* from = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(t0_));
  auto* to = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(t1_));
  for (QDateTimeEdit* e : {from, to}) {
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  }
  auto* form = new QFormLayout(dialog);
  form->addRow(tr("From"), from);
  form->addRow(tr("To"), to);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  connect(dialog, &QDialog::accepted, this, [this, from, to] {
    SetRange(from->dateTime().toMSecsSinceEpoch(), to->dateTime().toMSecsSinceEpoch());
  });
  connect(dialog, &QDialog::rejected, this,
          [this] { spanBox_->setCurrentIndex(static_cast<int>(span_)); });
  dialog->open();
}

void ChartWindow::SetFahrenheit(bool on) {
  fahrenheit_ = on;
  if (unit_->currentIndex() != (on ? 1 : 0)) unit_->setCurrentIndex(on ? 1 : 0);
  Refresh();
}

void ChartWindow::SetSpan(Span span) {
  span_ = span;
  const int index = static_cast<int>(span);
  if (spanBox_->currentIndex() != index) spanBox_->setCurrentIndex(index);
  ResetZoom();
}

void ChartWindow::SetRange(int64_t t0, int64_t t1) {
  chosen0_ = std::clamp<int64_t>(std::min(t0, t1), 0, kLatestMs);
  chosen1_ = std::clamp<int64_t>(std::max(t0, t1), 0, kLatestMs);
  chosen1_ = std::max(chosen1_, chosen0_ + 1000);
  SetSpan(Span::kChosen);
}

void ChartWindow::ResetZoom() {
  zoomed_ = false;
  Refresh();
}

void ChartWindow::ZoomTo(int64_t t0, int64_t t1) {
  zoomed_ = true;
  t0_ = std::clamp<int64_t>(std::min(t0, t1), 0, kLatestMs);
  t1_ = std::clamp<int64_t>(std::max(t0, t1), 0, kLatestMs);
  t1_ = std::max(t1_, t0_ + 1000);
  Refresh();
}

void ChartWindow::OnRangeChanged() {
  if (refreshing_) return;
  // Qt Charts sets the value axis after the time axis when it zooms: the range is taken now,
  // the drawing (and the value axis fitted to it) once the zoom is over.
  const auto clamp = [](double v) {
    return static_cast<int64_t>(std::clamp(v, 0.0, static_cast<double>(kLatestMs)));
  };
  zoomed_ = true;
  t0_ = clamp(std::min(axisX_->min(), axisX_->max()));
  t1_ = std::max(clamp(std::max(axisX_->min(), axisX_->max())), t0_ + 1000);
  ScheduleRefresh();
}

void ChartWindow::ScheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        refreshQueued_ = false;
        Refresh();
      },
      Qt::QueuedConnection);
}

std::vector<std::vector<QPointF>> ChartWindow::Drawn(int chip) const {
  std::vector<std::vector<QPointF>> out;
  const auto found = chips_.find(chip);
  if (found == chips_.end()) return out;
  for (QLineSeries* s : found->second.segments) {
    if (s->count() == 0) continue;
    const QList<QPointF> points = s->points();
    out.emplace_back(points.begin(), points.end());
  }
  return out;
}

QString ChartWindow::CurrentText(int chip) const {
  const auto found = chips_.find(chip);
  return found == chips_.end() ? QString() : found->second.current->text();
}
QString ChartWindow::MinText(int chip) const {
  const auto found = chips_.find(chip);
  return found == chips_.end() ? QString() : found->second.min->text();
}
QString ChartWindow::MaxText(int chip) const {
  const auto found = chips_.find(chip);
  return found == chips_.end() ? QString() : found->second.max->text();
}
QString ChartWindow::StatusText() const { return statusBar()->currentMessage(); }

std::vector<std::pair<double, QString>> ChartWindow::TimeLabels() const {
  std::vector<std::pair<double, QString>> out;
  for (const QString& label : axisX_->categoriesLabels()) {
    QString shown = label;
    shown.remove(QChar(0x200B));
    out.emplace_back(axisX_->endValue(label), shown);
  }
  return out;
}

double ChartWindow::ValueStep() const { return axisY_->tickInterval(); }

std::vector<QPointF> ChartWindow::FailureMarkPositions() const {
  std::vector<QPointF> out;
  const QRectF plot = chart_->plotArea();
  for (const FailureStrip::Mark& m : strip_->marks()) {
    out.push_back(view_->mapFromScene(
        chart_->mapToScene(QPointF(strip_->X(m.timeMs), plot.bottom() - kStripPixels / 2))));
  }
  return out;
}

QString ChartWindow::HoverAt(QPointF pos) {
  QString text;
  hoverDot_->clear();
  const QPointF at = chart_->mapFromScene(view_->mapToScene(pos.toPoint()));
  const QRectF plot = chart_->plotArea();
  if (!plot.adjusted(-2, -2, 2, 2).contains(at) || t1_ <= t0_) return text;
  const double msPerPixel = static_cast<double>(t1_ - t0_) / plot.width();
  const int64_t timeMs = t0_ + static_cast<int64_t>((at.x() - plot.left()) * msPerPixel);

  // A failure mark under the pointer: its words.
  if (at.y() >= plot.bottom() - kStripPixels - 2) {
    const FailureStrip::Mark* best = nullptr;
    for (const FailureStrip::Mark& m : strip_->marks()) {
      const double dx = std::abs(strip_->X(m.timeMs) - at.x());
      if (dx <= 3 && (best == nullptr || dx < std::abs(strip_->X(best->timeMs) - at.x()))) {
        best = &m;
      }
    }
    if (best != nullptr) {
      const Line& l = model_.line(best->chip);
      const Failure& f = l.FailureOf(best->mark.failure);
      text = tr("%1 failed at %2: RZN error %3, Dallas error %4: %5")
                 .arg(Text(LineName(l)), Text(FormatTime(best->mark.timeMs, kLocal)))
                 .arg(f.status)
                 .arg(f.driverResult)
                 .arg(Text(qx517reading::ErrorWords(f.status, f.driverResult)));
      if (best->mark.count > 1) {
        text += tr(" (and %1 more failures here)").arg(best->mark.count - 1);
      }
      return text;
    }
  }

  const double shownPerPixel = (yMax_ - yMin_) / plot.height();
  const double shown = yMax_ - (at.y() - plot.top()) * shownPerPixel;
  const double celsius = fahrenheit_ ? (shown - 32.0) * 5.0 / 9.0 : shown;
  const double celsiusPerPixel = fahrenheit_ ? shownPerPixel * 5.0 / 9.0 : shownPerPixel;
  const std::optional<Hit> hit =
      Nearest(model_, timeMs, celsius, msPerPixel, celsiusPerPixel, kHoverPixels);
  if (!hit) return text;
  const Line& l = model_.line(hit->chip);
  const Point& p = l.points[hit->point];
  text = QStringLiteral("%1: %2\n%3")
             .arg(Text(LineName(l)), Degrees(p.celsius), Text(FormatTime(p.timeMs, kLocal)));
  hoverDot_->append(static_cast<double>(p.timeMs), Shown(p.celsius));
  return text;
}

void ChartWindow::AxisTicks() {
  const QRectF plot = chart_->plotArea();
  const int width = std::max(200, static_cast<int>(plot.width()));
  // Labels with a date need about 110 pixels, the value axis about 30 a tick.
  const std::vector<TimeTick> ticks = RoundTimeTicks(t0_, t1_, std::max(2, width / 110), kLocal);
  for (const QString& label : axisX_->categoriesLabels()) axisX_->remove(label);
  axisX_->setStartValue(static_cast<double>(t0_));
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // The axis keeps one category a label: the same time of two days is made distinct by
    // characters that show nothing.
    const QString label = Text(ticks[i].label) + QString(static_cast<qsizetype>(i), QChar(0x200B));
    axisX_->append(label, static_cast<double>(ticks[i].timeMs));
  }
  refreshing_ = true;
  axisX_->setRange(static_cast<double>(t0_), static_cast<double>(t1_));
  refreshing_ = false;
  // The day (or days) shown, so a chart of times of day still says when.
  const auto day = [](int64_t t) {
    const std::string text = FormatTime(t, kLocal, false);
    return Text(text.substr(0, text.rfind(' ')));
  };
  const QString first = day(t0_);
  const QString last = day(t1_);
  axisX_->setTitleText(first == last ? first : tr("%1 to %2").arg(first, last));
}

void ChartWindow::Refresh() {
  if (refreshing_) return;
  refreshing_ = true;
  if (!zoomed_) {
    int64_t first = 0;
    int64_t last = 0;
    if (!model_.Span(first, last)) first = last = QDateTime::currentMSecsSinceEpoch();
    switch (span_) {
      case Span::kHour:
        t1_ = last, t0_ = last - kHourMs;
        break;
      case Span::kDay:
        t1_ = last, t0_ = last - kDayMs;
        break;
      case Span::kWeek:
        t1_ = last, t0_ = last - 7 * kDayMs;
        break;
      case Span::kAll:
        t1_ = last, t0_ = first;
        break;
      case Span::kChosen:
        t0_ = chosen0_, t1_ = chosen1_;
        break;
    }
    if (t1_ - t0_ < kMinShownMs) t0_ = t1_ - kMinShownMs;
  }
  columns_ = std::max(100, static_cast<int>(chart_->plotArea().width()));
  refreshing_ = false;
  AxisTicks();
  refreshing_ = true;

  bool fitted = false;
  bool any = false;
  double low = 0.0;
  double high = 0.0;
  double drawnLow = 0.0;
  double drawnHigh = 0.0;
  std::vector<FailureStrip::Mark> marks;
  int k = 0;
  for (auto& [chip, v] : chips_) {
    const Line& line = model_.line(chip);
    const Reduced r = Reduce(line, t0_, t1_, columns_, model_.BreakMs(chip));
    const bool dashed = k++ >= kColours;
    for (std::size_t s = v.segments.size(); s < std::max<std::size_t>(1, r.segments.size()); ++s) {
      auto* series = new QLineSeries;
      QPen pen(v.colour);
      pen.setWidth(3);
      if (dashed) pen.setStyle(Qt::DashLine);
      series->setPen(pen);
      chart_->addSeries(series);
      series->attachAxis(axisX_);
      series->attachAxis(axisY_);
      // One legend entry per chip, however many pieces its line has.
      if (s > 0) {
        for (QLegendMarker* m : chart_->legend()->markers(series)) m->setVisible(false);
      } else {
        series->setName(Text(LineName(line)));
      }
      v.segments.push_back(series);
    }
    for (std::size_t s = 0; s < v.segments.size(); ++s) {
      QList<QPointF> points;
      if (s < r.segments.size()) {
        points.reserve(static_cast<qsizetype>(r.segments[s].size()));
        for (const XY& xy : r.segments[s]) points.append(QPointF(xy.x, Shown(xy.y)));
      }
      v.segments[s]->replace(points);
    }
    if (r.fitted) {
      low = fitted ? std::min(low, Shown(r.fitMin)) : Shown(r.fitMin);
      high = fitted ? std::max(high, Shown(r.fitMax)) : Shown(r.fitMax);
      fitted = true;
    }
    if (r.pointsOut > 0) {
      drawnLow = any ? std::min(drawnLow, Shown(r.min)) : Shown(r.min);
      drawnHigh = any ? std::max(drawnHigh, Shown(r.max)) : Shown(r.max);
      any = true;
    }
    for (const Mark& m : FailureMarks(line, t0_, t1_, columns_ / 3)) {
      marks.push_back({static_cast<double>(m.timeMs), v.colour, chip, m});
    }

    const Stats s = model_.StatsIn(chip, t0_, t1_);
    const bool good = s.readings > s.failed;
    v.min->setText(good ? Degrees(s.min) : QStringLiteral("\u2013"));
    v.max->setText(good ? Degrees(s.max) : QStringLiteral("\u2013"));
    // The last reading in time, wherever it was in the file.
    if (line.points.empty()) {
      v.current->setText(QStringLiteral("\u2013"));
    } else {
      v.current->setText(line.points.back().ok() ? Degrees(line.points.back().celsius)
                                                 : tr("failed"));
    }
    v.count->setText(tr("%1 readings shown, %2 failed").arg(s.readings).arg(s.failed));
  }
  strip_->Set(std::move(marks), t0_, t1_);
  NameLines();
  if (!fitted && any) {
    low = drawnLow;
    high = drawnHigh;
    fitted = true;
  }
  // A little room above and below the lines, then out to round ticks.
  double pad = std::max(0.2, (high - low) * 0.05);
  if (!fitted) {
    low = Shown(0.0);
    high = Shown(30.0);
    pad = 0.0;
  }
  const int maxTicks = std::max(3, static_cast<int>(chart_->plotArea().height() / 40));
  const ValueTicks ticks = RoundValueTicks(low - pad, high + pad, maxTicks);
  yMin_ = ticks.first;
  yMax_ = ticks.last;
  axisY_->setTickInterval(ticks.step);
  axisY_->setLabelFormat(QStringLiteral("%.%1f").arg(ticks.decimals));
  axisY_->setRange(yMin_, yMax_);
  axisY_->setTitleText(fahrenheit_ ? QStringLiteral("\u00B0F") : QStringLiteral("\u00B0C"));
  hoverDot_->clear();
  refreshing_ = false;
}

}  // namespace qx517chart
