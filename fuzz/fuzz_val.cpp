// Val and StrToInt on arbitrary text, checked against a parse written a different way.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace {

// The accepted forms by pattern: spaces, then [+-]?digits in int32 range, or a hex prefix and
// at most 8 hex digits after the leading zeros, and nothing else.
std::optional<int32_t> Reference(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::string_view hex;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    hex = s.substr(2);
  } else if (s.starts_with("$") || s.starts_with("x") || s.starts_with("X")) {
    hex = s.substr(1);
  } else {
    bool negative = false;
    if (s.starts_with("+") || s.starts_with("-")) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // Too many digits for 64 bits shows as out of range: too big for 32 bits as well.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  if (hex.empty() || hex.front() == '+' || hex.front() == '-') return std::nullopt;
  std::string_view significant = hex;
  while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
  if (significant.size() > 8) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int32_t value = 0;
  int32_t code = 0;
  platform::Val(text, value, code);

  // The position lies inside the text or just past it.
  if (code < 0 || static_cast<std::size_t>(code) > size + 1) std::abort();

  bool threw = false;
  int32_t converted = 0;
  try {
    converted = platform::StrToInt(text);
  } catch (const platform::ConversionError& e) {
    threw = true;
    // what() ends at the first NUL of the text, like any C string.
    const std::string expected = "'" + text + "' is not a valid integer value";
    if (std::strcmp(e.what(), expected.c_str()) != 0) std::abort();
  }
  if ((code == 0) == threw) std::abort();

  const std::optional<int32_t> expected = Reference(text);
  if (expected.has_value() != (code == 0)) std::abort();
  if (code == 0 && (value != *expected || converted != *expected)) std::abort();

  if (code != 0) {
    // Everything before the offending character is a good start of a number: cut there, it
    // either parses to the partly built value or fails only for ending too early.
    const std::size_t cut = static_cast<std::size_t>(code - 1);
    if (cut < size) {
      int32_t prefixValue = 0;
      int32_t prefixCode = 0;
      platform::Val(text.substr(0, cut), prefixValue, prefixCode);
      if (prefixCode == 0 && prefixValue != value) std::abort();
      if (prefixCode != 0 && static_cast<std::size_t>(prefixCode) != cut + 1) std::abort();
    } else {
      // Ended too early: one more digit completes it.
      int32_t moreValue = 0;
      int32_t moreCode = 0;
      platform::Val(text + "1", moreValue, moreCode);
      if (moreCode != 0) std::abort();
    }
  }
  return 0;
}
