// qx517-chart's window: a line per chip over a time axis (Qt Charts) with round ticks, each
// chip's current, lowest and highest value beside it, a switch between degrees Celsius and
// Fahrenheit, the time to show (last hour, day, week, all, or a range chosen), zooming with a
// rubber band, the reading under the pointer, failed readings marked on the time axis, logs
// opened from the menu, the recent files or by dropping them, saving the chart as a titled PNG
// and its readings as qx517-log's CSV, and a status bar for what went wrong.
#pragma once

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tools/chart/series/series.h"
#include "tools/reading/reading.h"

class QComboBox;
class QLabel;
class QMenu;
class QTimer;
class QVBoxLayout;
class QChart;
class QChartView;
class QCategoryAxis;
class QValueAxis;
class QLineSeries;
class QScatterSeries;

namespace qx517chart {

class FailureStrip;

class ChartWindow : public QMainWindow {
  Q_OBJECT

 public:
  enum class Span { kHour, kDay, kWeek, kAll, kChosen };

  explicit ChartWindow(QWidget* parent = nullptr);
  ~ChartWindow() override;

  // The chips before their first reading, so their lines are named from the start.
  void SetChip(int chip, const std::string& id, const std::string& family,
               const std::string& name = {});
  // Shows qx517-log's CSV and follows it by its name as it grows, is replaced or appears (a
  // file that does not exist yet is waited for, the status line says so). False, with the
  // reason also in the status line, for something that is not a file (a FIFO, a device).
  bool OpenLog(const QString& path, QString& why);
  bool SavePng(const QString& path);
  bool SaveCsv(const QString& path, QString& why);

  void SetFahrenheit(bool on);
  void SetSpan(Span span);
  // Shows t0 to t1 (ms since the epoch) as the time chosen.
  void SetRange(int64_t t0, int64_t t1);
  // Back from a zoom to the time chosen.
  void ResetZoom();
  // Shows t0 to t1 (ms since the epoch), as a rubber band does.
  void ZoomTo(int64_t t0, int64_t t1);

  const SeriesModel& model() const { return model_; }
  // What the chart draws now: chip's segments, and the range shown.
  std::vector<std::vector<QPointF>> Drawn(int chip) const;
  void ShownRange(int64_t& t0, int64_t& t1) const { t0 = t0_, t1 = t1_; }
  QString CurrentText(int chip) const;
  QString MinText(int chip) const;
  QString MaxText(int chip) const;
  QString StatusText() const;
  // The time axis's labels and where they are; the value axis's step.
  std::vector<std::pair<double, QString>> TimeLabels() const;
  double ValueStep() const;
  // What the pointer at pos (in the chart view's coordinates) shows; empty for nothing.
  QString HoverAt(QPointF pos);
  // The failure marks on the time axis and where they are drawn (in the view's coordinates).
  std::vector<QPointF> FailureMarkPositions() const;
  QString PngTitle() const;
  QStringList RecentFiles() const;

 signals:
  // A log is shown now, in place of the chips read live.
  void LogShown();

 public slots:
  // A reading of the live chips, its value in degrees Celsius.
  void AddReading(const qx517reading::Reading& r);
  // Reads what the followed log has gained since.
  void PollLog();

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  struct ChipView {
    std::vector<QLineSeries*> segments;  // a line broken at gaps: Qt Charts draws through NaN
    QWidget* box = nullptr;
    QLabel* title = nullptr;
    QLabel* current = nullptr;
    QLabel* min = nullptr;
    QLabel* max = nullptr;
    QLabel* count = nullptr;
    QColor colour;
  };

  void Refresh();
  void ScheduleRefresh();
  void SyncViews();
  ChipView& View(int chip);
  void OnRangeChanged();
  void ChooseFile(bool png);
  void ChooseLog();
  void ChooseRange();
  void OpenFromUser(const QString& path);
  void RememberRecent(const QString& path);
  void FillRecent();
  QString Degrees(double celsius) const;
  double Shown(double celsius) const;
  void NameLines();
  void ShowLogStatus();
  void AxisTicks();

  SeriesModel model_;
  bool fahrenheit_ = false;
  Span span_ = Span::kAll;
  bool zoomed_ = false;
  bool refreshing_ = false;
  bool refreshQueued_ = false;
  int64_t t0_ = 0;
  int64_t t1_ = 0;
  int64_t chosen0_ = 0;
  int64_t chosen1_ = 0;
  int columns_ = 0;  // the plot's width the lines were reduced for
  double yMin_ = 0.0;
  double yMax_ = 30.0;
  bool following_ = false;  // a log is shown, not the chips read live

  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QCategoryAxis* axisX_ = nullptr;
  QValueAxis* axisY_ = nullptr;
  QScatterSeries* hoverDot_ = nullptr;
  FailureStrip* strip_ = nullptr;
  QComboBox* unit_ = nullptr;
  QComboBox* spanBox_ = nullptr;
  QVBoxLayout* side_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  std::map<int, ChipView> chips_;

  std::unique_ptr<LogFollower> follower_;
  CsvLogReader logReader_;
  QTimer* logTimer_ = nullptr;
};

}  // namespace qx517chart
