#include "tools/chart/series/series.h"

#include <algorithm>
#include <charconv>

#include "sensor/sensor.h"
#include "tools/reading/reading.h"

namespace qx517chart {

namespace {

// qx517-log writes it.
constexpr std::string_view kHeader = qx517reading::kCsvColumns;

bool LessTime(const Point& a, const Point& b) { return a.timeMs < b.timeMs; }

// Fields split by commas, a quoted field with its quotes doubled; false for a quote left open
// or text after a closing quote. Views into line, or into store for a field with quotes.
bool SplitCsv(std::string_view line, std::vector<std::string_view>& fields,
              std::vector<std::string>& store) {
  fields.clear();
  store.clear();
  store.reserve(8);  // views into it must not move
  std::size_t i = 0;
  for (;;) {
    if (i < line.size() && line[i] == '"') {
      std::string field;
      for (++i;; ++i) {
        if (i >= line.size()) return false;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          field += line[i];
        }
      }
      if (store.size() == store.capacity()) return false;
      store.push_back(std::move(field));
      fields.push_back(store.back());
      if (i < line.size() && line[i] != ',') return false;
    } else {
      const std::size_t comma = line.find(',', i);
      const std::size_t end = comma == std::string_view::npos ? line.size() : comma;
      const std::string_view field = line.substr(i, end - i);
      if (field.find('"') != std::string_view::npos) return false;
      fields.push_back(field);
      i = end;
    }
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

template <typename T>
bool Whole(std::string_view text, T& v) {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

bool Digits(std::string_view text, std::size_t at, std::size_t n, int& v) {
  if (at + n > text.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

RomId RomFromId(const std::string& id) {
  RomId rom{};
  if (id.size() != 16 || !IsHex(id)) return rom;
  // The settings' form: byte 7 (the CRC) first, the family code last.
  for (int i = 0; i < 8; ++i) {
    rom[7 - i] =
        static_cast<uint8_t>(std::stoi(id.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16));
  }
  return rom;
}

double Celsius(double value, bool fahrenheit) {
  return fahrenheit ? (value - 32.0) * 5.0 / 9.0 : value;
}

}  // namespace

void SeriesModel::SetChip(int chip, const std::string& id, const std::string& family) {
  lines_[chip].id = id;
  lines_[chip].family = family;
}

void SeriesModel::Add(int chip, const std::string& id, const std::string& family, const Point& p) {
  Line& line = lines_[chip];
  if (!id.empty()) {
    line.id = id;
    line.family = family;
  }
  if (line.points.empty() || line.points.back().timeMs <= p.timeMs) {
    line.points.push_back(p);
  } else {
    line.points.insert(std::upper_bound(line.points.begin(), line.points.end(), p, LessTime), p);
  }
}

void SeriesModel::Clear() {
  for (Line& line : lines_) line.points.clear();
  breakFor_ = {};
}

bool SeriesModel::Span(int64_t& first, int64_t& last) const {
  bool any = false;
  for (const Line& line : lines_) {
    if (line.points.empty()) continue;
    first = any ? std::min(first, line.points.front().timeMs) : line.points.front().timeMs;
    last = any ? std::max(last, line.points.back().timeMs) : line.points.back().timeMs;
    any = true;
  }
  return any;
}

Stats SeriesModel::StatsIn(int chip, int64_t t0, int64_t t1) const {
  const std::vector<Point>& pts = lines_[chip].points;
  auto it = std::lower_bound(pts.begin(), pts.end(), Point{t0}, LessTime);
  Stats s;
  for (; it != pts.end() && it->timeMs <= t1; ++it) {
    ++s.readings;
    if (!it->ok()) {
      ++s.failed;
      continue;
    }
    const bool first = s.readings - s.failed == 1;
    s.min = first ? it->celsius : std::min(s.min, it->celsius);
    s.max = first ? it->celsius : std::max(s.max, it->celsius);
  }
  return s;
}

int64_t SeriesModel::BreakMs(int chip) const {
  const std::vector<Point>& pts = lines_[chip].points;
  if (breakFor_[chip] == pts.size() && pts.size() > 0) return breakMs_[chip];
  std::vector<int64_t> steps;
  // A sample of the steps is as good as all of them for the median, and a month has 260 000.
  const std::size_t stride = std::max<std::size_t>(1, pts.size() / 4096);
  for (std::size_t i = stride; i < pts.size(); i += stride) {
    steps.push_back(pts[i].timeMs - pts[i - 1].timeMs);
  }
  int64_t median = 0;
  if (!steps.empty()) {
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    median = steps[steps.size() / 2];
  }
  breakMs_[chip] = median > 0 ? 3 * median : std::numeric_limits<int64_t>::max();
  breakFor_[chip] = pts.size();
  return breakMs_[chip];
}

bool FromReading(const qx517reading::Reading& r, bool fahrenheit, Point& p) {
  if (r.chip < 0 || r.chip >= kChips) return false;
  p.timeMs = static_cast<int64_t>(r.time) * 1000;
  p.celsius = r.ok ? Celsius(r.value, fahrenheit) : std::numeric_limits<double>::quiet_NaN();
  p.status = r.status;
  p.driverResult = r.driverResult;
  return true;
}

bool ParseStamp(std::string_view t, int64_t& ms) {
  int64_t seconds = 0;
  if (Whole(t, seconds)) {
    ms = seconds * 1000;
    return true;
  }
  int y, mo, d, h, mi, s;
  if (t.size() < 20 || !Digits(t, 0, 4, y) || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
      !Digits(t, 8, 2, d) || t[10] != 'T' || !Digits(t, 11, 2, h) || t[13] != ':' ||
      !Digits(t, 14, 2, mi) || t[16] != ':' || !Digits(t, 17, 2, s)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  int offset = 0;  // minutes east of UTC
  const std::string_view zone = t.substr(19);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  ms = (local - offset * 60) * 1000;
  return true;
}

bool ParseCsvRow(std::string_view line, int& chip, std::string& id, std::string& family, Point& p) {
  thread_local std::vector<std::string_view> f;
  thread_local std::vector<std::string> store;
  if (!SplitCsv(line, f, store) || f.size() != 8) return false;
  if (!ParseStamp(f[0], p.timeMs)) return false;
  if (!Whole(f[1], chip) || chip < 0 || chip >= kChips) return false;
  if (f[2].size() != 16 || !IsHex(f[2])) return false;
  if (f[5] != "C" && f[5] != "F") return false;
  if (!Whole(f[6], p.status) || !Whole(f[7], p.driverResult)) return false;
  if (f[4].empty()) {
    p.celsius = std::numeric_limits<double>::quiet_NaN();
  } else {
    double v = 0.0;
    const char* end = f[4].data() + f[4].size();
    const auto r = std::from_chars(f[4].data(), end, v);
    // qx517-log writes a value only for a reading that succeeded.
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v) || p.status != 0) return false;
    p.celsius = Celsius(v, f[5] == "F");
  }
  id.assign(f[2]);
  family.assign(f[3]);
  return true;
}

void CsvLogReader::Reset() { *this = CsvLogReader(); }

void CsvLogReader::TakeLine(std::string_view line, SeriesModel& model) {
  ++lineNumber_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line == kHeader) return;
  int chip = 0;
  std::string id;
  std::string family;
  Point p;
  if (!ParseCsvRow(line, chip, id, family, p)) {
    ++badLines_;
    lastBad_ = "line " + std::to_string(lineNumber_) + ": " + std::string(line.substr(0, 80));
    return;
  }
  ++rows_;
  model.Add(chip, id, family, p);
}

void CsvLogReader::Feed(std::string_view bytes, SeriesModel& model) {
  std::size_t from = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos;
       nl = bytes.find('\n', from)) {
    if (!tail_.empty()) {
      tail_.append(bytes.substr(from, nl - from));
      TakeLine(tail_, model);
      tail_.clear();
    } else {
      TakeLine(bytes.substr(from, nl - from), model);
    }
    from = nl + 1;
  }
  tail_.append(bytes.substr(from));
}

std::string ToCsv(const SeriesModel& model, bool fahrenheit) {
  std::string out = qx517reading::CsvHeader();
  const Line& a = model.line(0);
  const Line& b = model.line(1);
  const RomId roms[kChips] = {RomFromId(a.id), RomFromId(b.id)};
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.points.size() || j < b.points.size()) {
    const bool first =
        j >= b.points.size() || (i < a.points.size() && a.points[i].timeMs <= b.points[j].timeMs);
    const Point& p = first ? a.points[i++] : b.points[j++];
    qx517reading::Reading r;
    r.time = static_cast<std::time_t>(p.timeMs / 1000);
    r.chip = first ? 0 : 1;
    r.rom = roms[r.chip];
    r.ok = p.ok();
    if (r.ok) {
      r.value = fahrenheit ? CelsiusToFahrenheit(static_cast<float>(p.celsius)) : p.celsius;
    }
    r.status = p.status;
    r.driverResult = p.driverResult;
    out += qx517reading::CsvRow(r, fahrenheit);
  }
  return out;
}

Reduced Reduce(const Line& line, int64_t t0, int64_t t1, int columns, int64_t breakMs) {
  Reduced out;
  const std::vector<Point>& pts = line.points;
  if (pts.empty() || columns < 1 || t1 < t0) return out;
  auto lo = std::lower_bound(pts.begin(), pts.end(), Point{t0}, LessTime);
  auto hi = std::upper_bound(pts.begin(), pts.end(), Point{t1}, LessTime);
  if (lo != pts.begin()) --lo;
  if (hi != pts.end()) ++hi;
  const double span = static_cast<double>(std::max<int64_t>(1, t1 - t0));

  // The column being gathered: indices of its first, lowest, highest and last good reading.
  int column = 0;
  std::size_t cFirst = 0, cMin = 0, cMax = 0, cLast = 0;
  bool open = false;                // a column is being gathered
  bool segment = false;             // the last segment takes further points
  const Point* previous = nullptr;  // the last good reading
  const auto emit = [&](std::size_t k) {
    const XY xy{static_cast<double>(pts[k].timeMs), pts[k].celsius};
    std::vector<XY>& s = out.segments.back();
    if (!s.empty() && s.back().x == xy.x && s.back().y == xy.y) return;
    s.push_back(xy);
    out.min = out.pointsOut == 0 ? xy.y : std::min(out.min, xy.y);
    out.max = out.pointsOut == 0 ? xy.y : std::max(out.max, xy.y);
    ++out.pointsOut;
  };
  const auto flush = [&] {
    if (!open) return;
    if (!segment) {
      out.segments.emplace_back();
      segment = true;
    }
    std::size_t order[4] = {cFirst, std::min(cMin, cMax), std::max(cMin, cMax), cLast};
    for (std::size_t k : order) emit(k);
    open = false;
  };
  for (auto it = lo; it != hi; ++it) {
    ++out.pointsIn;
    const std::size_t k = static_cast<std::size_t>(it - pts.begin());
    if (!it->ok()) {
      flush();
      segment = false;
      previous = nullptr;
      continue;
    }
    if (previous != nullptr && it->timeMs - previous->timeMs > breakMs) {
      flush();
      segment = false;
    }
    previous = &*it;
    const double where = static_cast<double>(it->timeMs - t0) / span * columns;
    const int c = static_cast<int>(std::clamp(std::floor(where), -1.0, double(columns)));
    if (open && c != column) flush();
    if (!open) {
      open = true;
      column = c;
      cFirst = cMin = cMax = k;
    }
    if (it->celsius < pts[cMin].celsius) cMin = k;
    if (it->celsius > pts[cMax].celsius) cMax = k;
    cLast = k;
  }
  flush();
  return out;
}

}  // namespace qx517chart
