// INI text handling, kept apart from the disk so that IniFile and the fuzz target share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ini {

// A value is read into a 2048-character buffer: at most 2047 characters are seen.
inline constexpr std::size_t kMaxValueLength = 2047;

// Files are read up to this size; a longer one is seen cut, and is never rewritten.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The value of key in the first section named section, as the reader sees it: white space
// (space, tab, CR, VT, FF) trimmed, one pair of matching enclosing quotes removed, then cut to
// kMaxValueLength bytes. Names compare case-insensitively (ASCII) after trimming. nullopt when
// the section or the key is missing.
std::optional<std::string> Lookup(std::string_view text, std::string_view section,
                                  std::string_view key);

// The keys of the first section named section, in the file's order, each once (the first of
// keys that compare equal, as Lookup finds them), trimmed.
std::vector<std::string> Keys(std::string_view text, std::string_view section);

// True when the entry can be written without changing any other entry: no CR, LF or NUL in
// any part, a non-empty section name without ']', a non-empty key without '=' that does not
// start with ';' or '['.
bool CanWrite(std::string_view section, std::string_view key, std::string_view value);

// text with the entry set: the first matching key line of the first matching section is
// replaced; otherwise "key=value" goes after the section's last entry; otherwise "[section]"
// and the entry are appended. Every other byte is kept. New lines end the way the file's
// first line does (CRLF or LF). Requires CanWrite(section, key, value).
std::string Update(std::string_view text, std::string_view section, std::string_view key,
                   std::string_view value);

}  // namespace platform::ini
