#include "tools/chart/series/series.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

#include "sensor/sensor.h"
#include "tools/reading/reading.h"

namespace qx517chart {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// What qx517-log writes now, and the header of the logs it wrote before the name column came,
// which must still read.
constexpr std::string_view kHeader = qx517reading::kCsvColumns;
constexpr std::string_view kUnnamedHeader = "time,chip,id,family,value,unit,status,driver_result";
static_assert(kHeader.starts_with(kUnnamedHeader));
constexpr int64_t kDayMs = 86400000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool LessTime(const Point& a, const Point& b) { return a.timeMs < b.timeMs; }

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Fields split by commas, a quoted field with its quotes doubled; false for a quote left open,
// text after a closing quote, or more fields than fields holds. Views into line, or into
// scratch for a field whose quotes were doubled (scratch is sized first, so they stay put).
template <std::size_t N>
bool SplitCsv(std::string_view line, std::array<std::string_view, N>& fields, std::size_t& count,
              std::string& scratch) {
  count = 0;
  scratch.clear();
  scratch.reserve(line.size());
  std::size_t i = 0;
  for (;;) {
    if (count == N) return false;
    if (i < line.size() && line[i] == '"') {
      const std::size_t start = ++i;
      bool doubled = false;
      for (;; ++i) {
        if (i >= line.size()) return false;
        if (line[i] != '"') continue;
        if (i + 1 < line.size() && line[i + 1] == '"') {
          doubled = true;
          ++i;
          continue;
        }
        break;
      }
      std::string_view field = line.substr(start, i - start);
      ++i;  // the closing quote
      if (doubled) {
        const std::size_t at = scratch.size();
        for (std::size_t k = 0; k < field.size(); ++k) {
          scratch += field[k];
          if (field[k] == '"') ++k;
        }
        field = std::string_view(scratch).substr(at);
      }
      fields[count++] = field;
      if (i < line.size() && line[i] != ',') return false;
    } else {
      // One pass, not a search for the comma and another for a quote: fields are short.
      std::size_t end = i;
      for (; end < line.size() && line[end] != ','; ++end) {
        if (line[end] == '"') return false;
      }
      fields[count++] = line.substr(i, end - i);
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

// A decimal number. qx517-log's two decimals are read without from_chars: a whole number of
// up to 15 digits divided by a power of ten is rounded once, as from_chars rounds.
bool Decimal(std::string_view t, double& v) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  int64_t whole = 0;
  int digits = 0;
  int decimals = -1;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 15) break;
      whole = whole * 10 + (c - '0');
      if (decimals >= 0) ++decimals;
    } else if (c == '.' && decimals < 0 && digits > 0) {
      decimals = 0;
    } else {
      break;
    }
  }
  if (i == t.size() && digits > 0 && decimals != 0) {
    v = static_cast<double>(whole) / kPow10[std::max(decimals, 0)];
    if (t[0] == '-') v = -v;
    return true;
  }
  const char* end = t.data() + t.size();
  const auto r = std::from_chars(t.data(), end, v);
  return !t.empty() && r.ec == std::errc() && r.ptr == end && std::isfinite(v);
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

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1 to 12
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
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

void Assign(std::string& to, std::string_view from) {
  if (to != from) to.assign(from);
}

}  // namespace

std::string LineName(const Line& line) {
  if (!line.name.empty()) return line.name;
  if (!line.id.empty()) return line.id + "  " + line.family;
  return "chip " + std::to_string(line.chip);
}

Line& SeriesModel::At(int chip) {
  const auto c = static_cast<std::size_t>(chip);
  if (slot_[c] >= 0) return lines_[static_cast<std::size_t>(slot_[c])];
  auto at =
      std::find_if(lines_.begin(), lines_.end(), [chip](const Line& l) { return l.chip > chip; });
  at = lines_.insert(at, Line{});
  at->chip = chip;
  std::fill(slot_.begin(), slot_.end(), -1);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    slot_[static_cast<std::size_t>(lines_[i].chip)] = static_cast<int>(i);
  }
  breakMs_.assign(lines_.size(), 0);
  breakFor_.assign(lines_.size(), std::numeric_limits<std::size_t>::max());
  return *at;
}

const Line& SeriesModel::line(int chip) const {
  static const Line kNone;
  if (chip < 0 || chip >= kMaxChips || slot_[static_cast<std::size_t>(chip)] < 0) return kNone;
  return lines_[static_cast<std::size_t>(slot_[static_cast<std::size_t>(chip)])];
}

void SeriesModel::SetChip(int chip, std::string_view id, std::string_view family) {
  if (chip < 0 || chip >= kMaxChips || id.empty()) return;
  Line& line = At(chip);
  Assign(line.id, id);
  Assign(line.family, family);
}

void SeriesModel::SetChip(int chip, std::string_view id, std::string_view family,
                          std::string_view name) {
  if (chip < 0 || chip >= kMaxChips) return;
  SetChip(chip, id, family);
  Assign(At(chip).name, name);
}

void SeriesModel::Add(int chip, const Point& p0, const Failure* failure) {
  if (chip < 0 || chip >= kMaxChips) return;
  Line& line = At(chip);
  Point p = p0;
  p.failure = -1;
  if (failure != nullptr) {
    p.failure = static_cast<int32_t>(line.failures.size());
    p.celsius = kNaN;
    line.failures.push_back(*failure);
    const std::pair<int64_t, int32_t> at{p.timeMs, p.failure};
    if (line.failedAt.empty() || line.failedAt.back() <= at) {
      line.failedAt.push_back(at);
    } else {
      line.failedAt.insert(std::upper_bound(line.failedAt.begin(), line.failedAt.end(), at), at);
    }
  }
  if (line.points.empty() || line.points.back().timeMs <= p.timeMs) {
    line.points.push_back(p);
  } else {
    line.points.insert(std::upper_bound(line.points.begin(), line.points.end(), p, LessTime), p);
  }
}

bool SeriesModel::empty() const {
  return std::all_of(lines_.begin(), lines_.end(), [](const Line& l) { return l.points.empty(); });
}

std::size_t SeriesModel::failed() const {
  std::size_t n = 0;
  for (const Line& l : lines_) n += l.failures.size();
  return n;
}

void SeriesModel::Clear() {
  for (Line& line : lines_) {
    line.points.clear();
    line.failures.clear();
    line.failedAt.clear();
  }
  breakFor_.assign(lines_.size(), std::numeric_limits<std::size_t>::max());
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
  const auto& pts = line(chip).points;
  auto it = std::lower_bound(pts.begin(), pts.end(), Point{t0}, LessTime);
  Stats s;
  for (; it != pts.end() && it->timeMs <= t1; ++it) {
    ++s.readings;
    if (!it->ok()) {
      ++s.failed;
      continue;
    }
    const bool first = s.readings - s.failed == 1;
    s.min = first ? it->celsius : std::min<double>(s.min, it->celsius);
    s.max = first ? it->celsius : std::max<double>(s.max, it->celsius);
  }
  return s;
}

int64_t SeriesModel::BreakMs(int chip) const {
  if (chip < 0 || chip >= kMaxChips || slot_[static_cast<std::size_t>(chip)] < 0) {
    return std::numeric_limits<int64_t>::max();
  }
  const auto k = static_cast<std::size_t>(slot_[static_cast<std::size_t>(chip)]);
  const auto& pts = lines_[k].points;
  if (breakFor_[k] == pts.size()) return breakMs_[k];
  std::vector<int64_t> steps;
  // A sample of the steps is as good as all of them for the median, and a month has 260 000.
  const std::size_t stride = std::max<std::size_t>(1, pts.size() / 4096);
  for (std::size_t i = stride; i < pts.size(); i += stride) {
    steps.push_back(pts[i].timeMs - pts[i - 1].timeMs);
  }
  int64_t median = 0;
  if (!steps.empty()) {
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    median = steps[steps.size() / 2];
  }
  breakMs_[k] = median > 0 && median < std::numeric_limits<int64_t>::max() / 3
                    ? 3 * median
                    : std::numeric_limits<int64_t>::max();
  breakFor_[k] = pts.size();
  return breakMs_[k];
}

bool FromReading(const qx517reading::Reading& r, bool fahrenheit, Point& p) {
  if (r.chip < 0 || r.chip >= kMaxChips) return false;
  int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(r.time), int64_t{1000}, &ms)) return false;
  p.timeMs = ms;
  p.celsius = r.ok ? static_cast<float>(Celsius(r.value, fahrenheit)) : kNaN;
  p.failure = -1;
  return true;
}

bool ParseStamp(std::string_view t, int64_t& ms) {
  int64_t seconds = 0;
  if (Whole(t, seconds)) {
    return !__builtin_mul_overflow(seconds, int64_t{1000}, &ms);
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
  // Four digits of year: no overflow here.
  const int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  ms = (local - offset * 60) * 1000;
  return true;
}

bool ParseCsvRow(std::string_view line, int64_t nowMs, CsvRow& row, std::string& scratch) {
  std::array<std::string_view, 9> f;
  std::size_t n = 0;
  if (!SplitCsv(line, f, n, scratch) || (n != 8 && n != 9)) return false;
  Point& p = row.point;
  if (!ParseStamp(f[0], p.timeMs)) return false;
  if (p.timeMs < kEarliestMs || nowMs > std::numeric_limits<int64_t>::max() - kAheadMs ||
      p.timeMs > nowMs + kAheadMs) {
    return false;
  }
  if (!Whole(f[1], row.chip) || row.chip < 0 || row.chip >= kMaxChips) return false;
  if (f[2].size() != 16 || !IsHex(f[2])) return false;
  const bool fahrenheit = f[5] == "F";
  if (!fahrenheit && f[5] != "C") return false;
  if (!Whole(f[6], row.failure.status) || row.failure.status < 0 || row.failure.status > 255 ||
      !Whole(f[7], row.failure.driverResult)) {
    return false;
  }
  if (f[4].empty()) {
    p.celsius = kNaN;
    p.failure = 0;  // failed
  } else {
    double v = 0.0;
    // qx517-log writes a value only for a reading that succeeded, and only one a chip can
    // measure.
    if (!Decimal(f[4], v) || row.failure.status != 0) return false;
    const double c = Celsius(v, fahrenheit);
    const double lowest = fahrenheit ? -67.0 : kLowestCelsius;
    const double highest = fahrenheit ? 257.0 : kHighestCelsius;
    if (!(v >= lowest && v <= highest)) return false;
    p.celsius = static_cast<float>(c);
    p.failure = -1;
  }
  row.id = f[2];
  row.family = f[3];
  row.named = n == 9;
  row.name = row.named ? f[8] : std::string_view();
  return true;
}

CsvLogReader::CsvLogReader() : nowMs_(SystemNowMs) {}

void CsvLogReader::Reset() {
  std::function<int64_t()> clock = std::move(nowMs_);
  *this = CsvLogReader();
  nowMs_ = std::move(clock);
}

void CsvLogReader::Bad(std::string_view what) {
  ++badLines_;
  lastBad_ = "line " + std::to_string(lineNumber_) + ": " + std::string(what.substr(0, 80));
}

void CsvLogReader::TakeLine(std::string_view line, SeriesModel& model) {
  ++lineNumber_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An editor that saved the file as UTF-8 may have put a byte order mark before the header.
  if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  if (line.empty() || line == kHeader || line == kUnnamedHeader) return;
  CsvRow row;
  if (!ParseCsvRow(line, now_, row, scratch_)) {
    Bad(line);
    return;
  }
  ++rows_;
  if (row.named) {
    model.SetChip(row.chip, row.id, row.family, row.name);
  } else {
    model.SetChip(row.chip, row.id, row.family);
  }
  model.Add(row.chip, row.point, row.point.ok() ? nullptr : &row.failure);
}

void CsvLogReader::Feed(std::string_view bytes, SeriesModel& model) {
  now_ = nowMs_();
  std::size_t from = 0;
  while (from < bytes.size()) {
    const void* found = std::memchr(bytes.data() + from, '\n', bytes.size() - from);
    if (found == nullptr) {
      const std::string_view rest = bytes.substr(from);
      if (skipping_) return;
      if (tail_.size() + rest.size() > kMaxLineBytes) {
        // Counted now, skipped to its end: a torn line is never held beyond the bound.
        tail_.clear();
        skipping_ = true;
        ++lineNumber_;
        Bad("longer than " + std::to_string(kMaxLineBytes) + " bytes");
        return;
      }
      tail_.append(rest);
      return;
    }
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    const std::string_view piece = bytes.substr(from, nl - from);
    from = nl + 1;
    if (skipping_) {
      skipping_ = false;
    } else if (tail_.size() + piece.size() > kMaxLineBytes) {
      tail_.clear();
      ++lineNumber_;
      Bad("longer than " + std::to_string(kMaxLineBytes) + " bytes");
    } else if (!tail_.empty()) {
      tail_.append(piece);
      TakeLine(tail_, model);
      tail_.clear();
    } else {
      TakeLine(piece, model);
    }
  }
}

LogFollower::LogFollower(std::string path) : path_(std::move(path)) {}

LogFollower::~LogFollower() { Close(); }

void LogFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string NotALog(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
  if (S_ISDIR(mode)) return "a directory, not a file";
  if (S_ISSOCK(mode)) return "a socket, not a file";
  return "not a regular file";
}

}  // namespace

LogFollower::Result LogFollower::Poll(CsvLogReader& reader, SeriesModel& model) {
  Result result;
  if (state_ == State::kRefused) return result;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      // Not there (yet, or while it is being replaced): what was read stays shown.
      state_ = State::kWaiting;
      problem_.clear();
    } else {
      state_ = State::kUnreadable;
      problem_ = std::strerror(errno);
    }
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    Close();
    state_ = State::kRefused;
    problem_ = NotALog(st.st_mode);
    return result;
  }
  if (fd_ < 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    // Without blocking: something swapped in for the file between stat and open may be a FIFO.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      state_ = errno == ENOENT ? State::kWaiting : State::kUnreadable;
      problem_ = errno == ENOENT ? std::string() : std::strerror(errno);
      return result;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      Close();
      state_ = State::kRefused;
      problem_ = NotALog(st.st_mode);
      return result;
    }
    Close();
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    reader.Reset();
    model = SeriesModel();
    result.restarted = true;
  } else if (st.st_size < offset_) {
    // Cut shorter, or written again in place: read again from the start.
    offset_ = 0;
    reader.Reset();
    model = SeriesModel();
    result.restarted = true;
  }
  state_ = State::kReading;
  problem_.clear();
  const int64_t end = st.st_size;
  if (offset_ < end && buffer_.empty()) buffer_.resize(kChunkBytes);
  while (offset_ < end) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(end - offset_, kChunkBytes));
    const ssize_t n = ::pread(fd_, buffer_.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      state_ = State::kUnreadable;
      problem_ = std::strerror(errno);
      break;
    }
    if (n == 0) break;  // cut shorter while being read: the next poll starts again
    offset_ += n;
    reader.Feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), model);
    result.grew = true;
  }
  return result;
}

std::string ToCsv(const SeriesModel& model, bool fahrenheit) {
  std::string out = qx517reading::CsvHeader();
  const std::vector<Line>& lines = model.lines();
  std::vector<RomId> roms;
  std::vector<std::size_t> next(lines.size(), 0);
  for (const Line& l : lines) roms.push_back(RomFromId(l.id));
  for (;;) {
    std::size_t pick = lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (next[k] >= lines[k].points.size()) continue;
      if (pick == lines.size() ||
          lines[k].points[next[k]].timeMs < lines[pick].points[next[pick]].timeMs) {
        pick = k;
      }
    }
    if (pick == lines.size()) break;
    const Line& l = lines[pick];
    const Point& p = l.points[next[pick]++];
    qx517reading::Reading r;
    r.time = static_cast<std::time_t>(p.timeMs / 1000);
    r.chip = l.chip;
    r.name = l.name;
    r.rom = roms[pick];
    r.ok = p.ok();
    if (r.ok) {
      r.value = fahrenheit ? CelsiusToFahrenheit(p.celsius) : p.celsius;
    } else {
      r.status = l.FailureOf(p.failure).status;
      r.driverResult = l.FailureOf(p.failure).driverResult;
    }
    out += qx517reading::CsvRow(r, fahrenheit);
  }
  return out;
}

Reduced Reduce(const Line& line, int64_t t0, int64_t t1, int columns, int64_t breakMs) {
  Reduced out;
  const auto& pts = line.points;
  if (pts.empty() || columns < 1 || t1 < t0) return out;
  auto lo = std::lower_bound(pts.begin(), pts.end(), Point{t0}, LessTime);
  auto hi = std::upper_bound(pts.begin(), pts.end(), Point{t1}, LessTime);
  if (lo != pts.begin()) --lo;
  if (hi != pts.end()) ++hi;
  const double span = std::max(1.0, static_cast<double>(t1) - static_cast<double>(t0));

  // The column being gathered: its first, lowest, highest and last good reading.
  int column = 0;
  auto cFirst = lo, cMin = lo, cMax = lo, cLast = lo;
  bool open = false;                // a column is being gathered
  bool segment = false;             // the last segment takes further points
  const Point* previous = nullptr;  // the last good reading
  bool failed = false;              // a failed reading since previous
  // A gap narrower than a column would not show: the line goes on (the failure's mark on the
  // time axis shows it), and a year of failures now and then is not a thousand pieces.
  const double columnMs = span / columns;
  const auto emit = [&](const Point& p) {
    const XY xy{static_cast<double>(p.timeMs), p.celsius};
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
    emit(*cFirst);
    emit(cMin < cMax ? *cMin : *cMax);
    emit(cMin < cMax ? *cMax : *cMin);
    emit(*cLast);
    open = false;
  };
  for (auto it = lo; it != hi; ++it) {
    ++out.pointsIn;
    if (!it->ok()) {
      failed = true;
      continue;
    }
    if (it->timeMs >= t0 && it->timeMs <= t1) {
      out.fitMin = out.fitted ? std::min<double>(out.fitMin, it->celsius) : it->celsius;
      out.fitMax = out.fitted ? std::max<double>(out.fitMax, it->celsius) : it->celsius;
      out.fitted = true;
    }
    if (previous != nullptr && (failed || it->timeMs - previous->timeMs > breakMs) &&
        static_cast<double>(it->timeMs - previous->timeMs) >= columnMs) {
      flush();
      segment = false;
    }
    previous = &*it;
    failed = false;
    const double where =
        (static_cast<double>(it->timeMs) - static_cast<double>(t0)) / span * columns;
    const int c = static_cast<int>(std::clamp(std::floor(where), -1.0, double(columns)));
    if (open && c != column) flush();
    if (!open) {
      open = true;
      column = c;
      cFirst = cMin = cMax = it;
    }
    if (it->celsius < cMin->celsius) cMin = it;
    if (it->celsius > cMax->celsius) cMax = it;
    cLast = it;
  }
  flush();
  return out;
}

std::vector<Mark> FailureMarks(const Line& line, int64_t t0, int64_t t1, int columns) {
  std::vector<Mark> out;
  if (columns < 1 || t1 < t0) return out;
  const auto& at = line.failedAt;
  auto it = std::lower_bound(at.begin(), at.end(), std::pair<int64_t, int32_t>{t0, INT32_MIN});
  const double span = std::max(1.0, static_cast<double>(t1) - static_cast<double>(t0));
  int column = -1;
  for (; it != at.end() && it->first <= t1; ++it) {
    const int c = std::min(
        columns - 1, static_cast<int>((static_cast<double>(it->first) - static_cast<double>(t0)) /
                                      span * columns));
    if (!out.empty() && c == column) {
      ++out.back().count;
      continue;
    }
    column = c;
    out.push_back({it->first, it->second, 1});
  }
  return out;
}

std::optional<Hit> Nearest(const SeriesModel& model, int64_t timeMs, double celsius,
                           double msPerPixel, double celsiusPerPixel, double radius) {
  std::optional<Hit> best;
  if (!(msPerPixel > 0) || !(celsiusPerPixel > 0) || !(radius > 0)) return best;
  double bestD = 0.0;
  const double reach = msPerPixel * radius;
  const double from = static_cast<double>(timeMs) - reach;
  const double to = static_cast<double>(timeMs) + reach;
  for (const Line& l : model.lines()) {
    const auto& pts = l.points;
    auto it = std::lower_bound(pts.begin(), pts.end(), from, [](const Point& p, double t) {
      return static_cast<double>(p.timeMs) < t;
    });
    for (; it != pts.end() && static_cast<double>(it->timeMs) <= to; ++it) {
      if (!it->ok()) continue;
      const double dx =
          (static_cast<double>(it->timeMs) - static_cast<double>(timeMs)) / msPerPixel;
      const double dy = (it->celsius - celsius) / celsiusPerPixel;
      const double d = dx * dx + dy * dy;
      if (!best || d < bestD) {
        best = Hit{l.chip, static_cast<std::size_t>(it - pts.begin())};
        bestD = d;
      }
    }
  }
  return best;
}

ValueTicks RoundValueTicks(double lo, double hi, int maxTicks) {
  ValueTicks t;
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0.0, hi = 30.0;
  if (lo > hi) std::swap(lo, hi);
  if (hi - lo < 1e-9) lo -= 0.5, hi += 0.5;
  maxTicks = std::max(2, maxTicks);
  double power = std::pow(10.0, std::floor(std::log10((hi - lo) / (maxTicks - 1))) - 1);
  for (int k = 0;; k = (k + 1) % 3) {
    static constexpr double kMultiples[] = {1, 2, 5};
    t.step = kMultiples[k] * power;
    t.first = std::floor(lo / t.step + 1e-9) * t.step;
    t.last = std::ceil(hi / t.step - 1e-9) * t.step;
    if ((t.last - t.first) / t.step + 1 <= maxTicks + 1e-6) break;
    if (k == 2) power *= 10;
  }
  t.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(t.step) + 1e-9)));
  return t;
}

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Two(int64_t v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02d", static_cast<int>(v % 100));
  return b;
}

// Local time of day and date of a local ms count.
struct Local {
  Civil date;
  int64_t msOfDay;
};
Local Split(int64_t localMs) {
  const int64_t days = FloorDiv(localMs, kDayMs);
  return {CivilFromDays(days), localMs - days * kDayMs};
}

std::string Clock(int64_t msOfDay, bool seconds) {
  const int64_t s = msOfDay / 1000;
  std::string out = Two(s / 3600) + ":" + Two(s / 60 % 60);
  if (seconds) out += ":" + Two(s % 60);
  return out;
}

std::string Date(const Civil& c, bool year) {
  std::string out = std::to_string(c.day) + " " + kMonths[c.month - 1];
  if (year) out += " " + std::to_string(c.year);
  return out;
}

int64_t ToUtc(int64_t localMs, const UtcOffset& offset) {
  return localMs - offset(localMs - offset(localMs));
}

}  // namespace

std::vector<TimeTick> RoundTimeTicks(int64_t t0, int64_t t1, int maxTicks,
                                     const UtcOffset& offsetMs) {
  std::vector<TimeTick> out;
  if (t1 <= t0) return out;
  maxTicks = std::max(2, maxTicks);
  struct Step {
    int64_t ms;  // 0: months
    int months;
  };
  static constexpr int64_t s = 1000, m = 60 * s, h = 60 * m;
  static constexpr Step kSteps[] = {
      {s, 0},          {2 * s, 0},      {5 * s, 0}, {10 * s, 0}, {15 * s, 0}, {30 * s, 0},
      {m, 0},          {2 * m, 0},      {5 * m, 0}, {10 * m, 0}, {15 * m, 0}, {30 * m, 0},
      {h, 0},          {2 * h, 0},      {3 * h, 0}, {6 * h, 0},  {12 * h, 0}, {kDayMs, 0},
      {2 * kDayMs, 0}, {7 * kDayMs, 0}, {0, 1},     {0, 2},      {0, 3},      {0, 6},
      {0, 12},         {0, 24},         {0, 60},    {0, 120},    {0, 240},    {0, 600},
      {0, 1200}};
  const double span = static_cast<double>(t1) - static_cast<double>(t0);
  Step step = kSteps[std::size(kSteps) - 1];
  for (const Step& k : kSteps) {
    const double ms = k.ms > 0 ? static_cast<double>(k.ms) : k.months * 30.44 * kDayMs;
    if (span / ms <= maxTicks - 1) {
      step = k;
      break;
    }
  }
  const int64_t l0 = t0 + offsetMs(t0);
  const int64_t l1 = t1 + offsetMs(t1);
  const Local first = Split(l0);
  const Local last = Split(l1);
  const bool days = first.date.year != last.date.year || first.date.month != last.date.month ||
                    first.date.day != last.date.day;
  const bool years = first.date.year != last.date.year;

  std::vector<int64_t> locals;
  if (step.ms > 0 && step.ms <= 2 * kDayMs) {
    for (int64_t l = FloorDiv(l0 + step.ms - 1, step.ms) * step.ms; l <= l1; l += step.ms) {
      locals.push_back(l);
    }
  } else if (step.ms > 0) {
    // Weeks from Mondays (1970-01-05 was one).
    int64_t d = FloorDiv(l0 + kDayMs - 1, kDayMs);
    d += ((4 - d) % 7 + 7) % 7;
    for (int64_t l = d * kDayMs; l <= l1; l += step.ms) locals.push_back(l);
  } else {
    int64_t y = first.date.year;
    int mo = first.date.month;
    // The first month (or year) boundary at or after t0 that is on the step.
    for (int64_t l = DaysFromCivil(y, mo, 1) * kDayMs;; l = DaysFromCivil(y, mo, 1) * kDayMs) {
      const int64_t index = y * 12 + (mo - 1);
      if (l >= l0 && index % step.months == 0) {
        if (l > l1) break;
        locals.push_back(l);
      }
      if (++mo > 12) mo = 1, ++y;
      if (locals.size() > 1000 || y > 100000) break;
    }
  }

  Civil previous{0, 0, 0};
  for (std::size_t i = 0; i < locals.size() && i < 1000; ++i) {
    const Local t = Split(locals[i]);
    const bool newDay = i == 0 || t.date.day != previous.day || t.date.month != previous.month ||
                        t.date.year != previous.year;
    const bool newYear = years && (i == 0 || t.date.year != previous.year);
    std::string label;
    if (step.ms > 0 && step.ms < kDayMs) {
      label = Clock(t.msOfDay, step.ms < m);
      if (days && newDay) label = Date(t.date, newYear) + " " + label;
    } else if (step.ms > 0) {
      label = Date(t.date, newYear);
    } else if (step.months % 12 == 0) {
      label = std::to_string(t.date.year);
    } else {
      label = kMonths[t.date.month - 1];
      if (newYear) label += " " + std::to_string(t.date.year);
    }
    previous = t.date;
    const int64_t utc = ToUtc(locals[i], offsetMs);
    if (!out.empty() && out.back().timeMs >= utc) continue;  // an hour twice, as clocks go back
    out.push_back({utc, std::move(label)});
  }
  return out;
}

int64_t LocalOffsetMs(int64_t utcMs) {
  const std::time_t t = static_cast<std::time_t>(FloorDiv(utcMs, 1000));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

std::string FormatTime(int64_t timeMs, const UtcOffset& offsetMs, bool seconds) {
  const Local t = Split(timeMs + offsetMs(timeMs));
  return Date(t.date, true) + " " + Clock(t.msOfDay, seconds);
}

}  // namespace qx517chart
