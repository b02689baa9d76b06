// The INI reader and writer on arbitrary text, in memory. Input: a section line, a key line
// and a value line, then the file text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/internal/ini_text.h"

namespace ini = platform::ini;

namespace {

std::string_view NextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  const std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  return line;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Folded(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value that reads back exactly as written.
bool Plain(std::string_view v) {
  if (v.size() > ini::kMaxValueLength) return false;
  if (!v.empty() && (Blank(v.front()) || Blank(v.back()))) return false;
  return !(v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front());
}

// Names to look up: a few fixed ones and the first few that appear in the text.
void Probes(std::string_view text, std::vector<std::string>& sections,
            std::vector<std::string>& keys) {
  sections = {"adapter", "chips"};
  keys = {"type", "0"};
  constexpr std::size_t kMore = 3;
  std::string_view rest = text;
  while (!rest.empty() && (sections.size() < 2 + kMore || keys.size() < 2 + kMore)) {
    std::string_view line = NextLine(rest);
    while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
    const std::size_t close = line.find(']');
    const std::size_t eq = line.find('=');
    if (line.starts_with("[")) {
      if (sections.size() < 2 + kMore) {
        sections.emplace_back(line.substr(1, close == std::string_view::npos ? close : close - 1));
      }
    } else if (eq != std::string_view::npos && keys.size() < 2 + kMore) {
      keys.emplace_back(line.substr(0, eq));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string section(NextLine(rest));
  std::string key(NextLine(rest));
  const std::string value(NextLine(rest));
  const std::string_view text = rest;
  if (!ini::CanWrite(section, key, "")) {
    section = "adapter";
    key = "type";
  }

  std::vector<std::string> sections;
  std::vector<std::string> keys;
  Probes(text, sections, keys);
  std::vector<std::pair<std::size_t, std::optional<std::string>>> before;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::optional<std::string> v = ini::Lookup(text, sections[s], keys[k]);
      if (v && v->size() > ini::kMaxValueLength) std::abort();
      before.emplace_back(s * keys.size() + k, std::move(v));
    }
  }

  if (!ini::CanWrite(section, key, value)) return 0;
  const std::string updated = ini::Update(text, section, key, value);

  // The entry reads back, and writing it again changes nothing.
  const std::optional<std::string> readBack = ini::Lookup(updated, section, key);
  if (!readBack) std::abort();
  if (Plain(value) && *readBack != value) std::abort();
  if (ini::Update(updated, section, key, value) != updated) std::abort();

  // No other entry moved.
  const std::string foldedSection = Folded(section);
  const std::string foldedKey = Folded(key);
  for (const auto& [index, old] : before) {
    const std::string& s = sections[index / keys.size()];
    const std::string& k = keys[index % keys.size()];
    if (Folded(s) == foldedSection && Folded(k) == foldedKey) continue;
    if (ini::Lookup(updated, s, k) != old) std::abort();
  }
  return 0;
}
