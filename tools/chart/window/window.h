// qx517-chart's window: the two chips' lines over a time axis (Qt Charts), each chip's current,
// lowest and highest value beside it, a switch between degrees Celsius and Fahrenheit, the time
// to show (last hour, last day, all), zooming with a rubber band, saving the chart as PNG and
// its readings as qx517-log's CSV, and a status bar for failed readings.
#pragma once

#include <QMainWindow>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "tools/chart/series/series.h"
#include "tools/reading/reading.h"

class QComboBox;
class QLabel;
class QTimer;
class QChart;
class QChartView;
class QDateTimeAxis;
class QValueAxis;
class QLineSeries;

namespace qx517chart {

class ChartWindow : public QMainWindow {
  Q_OBJECT

 public:
  enum class Span { kHour, kDay, kAll };

  explicit ChartWindow(QWidget* parent = nullptr);
  ~ChartWindow() override;

  // The chips before their first reading, so their lines are named from the start.
  void SetChip(int chip, const std::string& id, const std::string& family);
  // Opens qx517-log's CSV and follows it as it grows (a file that shrinks is read again). False
  // with the reason when it cannot be read.
  bool OpenLog(const QString& path, QString& why);
  bool SavePng(const QString& path);
  bool SaveCsv(const QString& path, QString& why);

  void SetFahrenheit(bool on);
  void SetSpan(Span span);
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

 public slots:
  // A reading of the live chips, its value in degrees Celsius.
  void AddReading(const qx517reading::Reading& r);
  // Reads what the followed log has gained since.
  void PollLog();

 private:
  struct ChipView {
    std::vector<QLineSeries*> segments;  // a line broken at gaps: Qt Charts draws through NaN
    QLabel* title = nullptr;
    QLabel* current = nullptr;
    QLabel* min = nullptr;
    QLabel* max = nullptr;
    QLabel* count = nullptr;
  };

  void Refresh();
  void OnRangeChanged();
  void ChooseFile(bool png);
  QString Degrees(double celsius) const;
  double Shown(double celsius) const;
  void NameLines();
  void ReadLogFrom(bool fromStart);

  SeriesModel model_;
  bool fahrenheit_ = false;
  Span span_ = Span::kAll;
  bool zoomed_ = false;
  bool refreshing_ = false;
  int64_t t0_ = 0;
  int64_t t1_ = 0;
  int columns_ = 0;  // the plot's width the lines were reduced for

  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QDateTimeAxis* axisX_ = nullptr;
  QValueAxis* axisY_ = nullptr;
  QComboBox* unit_ = nullptr;
  QComboBox* spanBox_ = nullptr;
  std::array<ChipView, kChips> chips_;

  QString logPath_;
  qint64 logOffset_ = 0;
  CsvLogReader logReader_;
  QTimer* logTimer_ = nullptr;
};

}  // namespace qx517chart
