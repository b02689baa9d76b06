#include "platform/internal/ini_text.h"

#include <algorithm>

namespace platform::ini {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// One line of the text: [begin, contentEnd) is its content without the line end, next is
// where the following line starts (text size for the last line).
struct Line {
  std::size_t begin = 0;
  std::size_t contentEnd = 0;
  std::size_t next = 0;
};

enum class Kind { kBlank, kComment, kSection, kEntry, kOther };

struct Parsed {
  Kind kind = Kind::kBlank;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // entry value, trimmed
};

Parsed Classify(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty()) return {Kind::kBlank, {}, {}};
  if (t.front() == ';') return {Kind::kComment, {}, {}};
  if (t.front() == '[') {
    // Anything after the closing bracket is ignored; a header without one runs to the end.
    const std::size_t close = t.find(']', 1);
    return {
        Kind::kSection, Trim(t.substr(1, close == std::string_view::npos ? close : close - 1)), {}};
  }
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return {Kind::kOther, {}, {}};
  return {Kind::kEntry, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// Walks the lines of text after a byte-order mark; visit returns false to stop.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  std::size_t pos = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (pos < text.size()) {
    Line line;
    line.begin = pos;
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      line.contentEnd = line.next = text.size();
    } else {
      line.contentEnd = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
      line.next = lf + 1;
    }
    const Parsed parsed = Classify(text.substr(line.begin, line.contentEnd - line.begin));
    if (!visit(line, parsed)) return;
    pos = line.next;
  }
}

// Where the entry for key in the first section named section is, or would go.
struct Place {
  bool sectionFound = false;
  bool keyFound = false;
  Line keyLine;           // when keyFound
  std::size_t after = 0;  // when only the section was found: end of its header or last entry
};

Place Locate(std::string_view text, std::string_view section, std::string_view key) {
  Place place;
  bool inside = false;
  ForEachLine(text, [&](const Line& line, const Parsed& p) {
    if (p.kind == Kind::kSection) {
      if (inside) return false;  // only the first section of that name counts
      if (SameName(p.name, section)) {
        inside = place.sectionFound = true;
        place.after = line.next;
      }
      return true;
    }
    if (inside && p.kind == Kind::kEntry) {
      if (SameName(p.name, key)) {
        place.keyFound = true;
        place.keyLine = line;
        return false;
      }
      place.after = line.next;
    }
    return true;
  });
  return place;
}

std::string_view LineEnd(std::string_view text) {
  const std::size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key) {
  const Place place = Locate(text, Trim(section), Trim(key));
  if (!place.keyFound) return std::nullopt;
  const Line& line = place.keyLine;
  std::string_view value = Classify(text.substr(line.begin, line.contentEnd - line.begin)).value;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, kMaxValueLength));
}

std::vector<std::string> Keys(std::string_view text, std::string_view section) {
  section = Trim(section);
  std::vector<std::string> keys;
  bool inside = false;
  ForEachLine(text, [&](const Line&, const Parsed& p) {
    if (p.kind == Kind::kSection) {
      if (inside) return false;  // only the first section of that name counts
      inside = SameName(p.name, section);
      return true;
    }
    if (inside && p.kind == Kind::kEntry && !p.name.empty() &&
        std::none_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return SameName(k, p.name); })) {
      keys.emplace_back(p.name);
    }
    return true;
  });
  return keys;
}

bool CanWrite(std::string_view section, std::string_view key, std::string_view value) {
  auto breaksLine = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (breaksLine(section) || breaksLine(key) || breaksLine(value)) return false;
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || section.find(']') != std::string_view::npos) return false;
  if (key.empty() || key.find('=') != std::string_view::npos) return false;
  return key.front() != ';' && key.front() != '[';
}

std::string Update(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  const std::string_view eol = LineEnd(text);
  std::string entry;
  entry.append(key).append("=").append(value);

  const Place place = Locate(text, section, key);
  std::string out;
  out.reserve(text.size() + entry.size() + section.size() + 8);
  if (place.keyFound) {
    // Only the content is replaced; the line keeps its own line end.
    out.append(text.substr(0, place.keyLine.begin)).append(entry);
    out.append(text.substr(place.keyLine.contentEnd));
    return out;
  }
  const bool open = !text.empty() && text.back() != '\n';  // last line lacks its line end
  if (place.sectionFound) {
    out.append(text.substr(0, place.after));
    if (place.after == text.size() && open) out.append(eol);
    out.append(entry).append(eol);
    out.append(text.substr(place.after));
    return out;
  }
  out.append(text);
  if (open) out.append(eol);
  out.append("[").append(section).append("]").append(eol);
  out.append(entry).append(eol);
  return out;
}

}  // namespace platform::ini
