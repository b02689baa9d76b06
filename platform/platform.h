// Stand-ins for the services of the desktop platform the program was first written for: the
// millisecond tick counter, INI files, and the number and text conversions it relies on.
// No Qt here: the sensor unit links this library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// ---- Tick counter ------------------------------------------------------------------------

// Milliseconds from a monotonic clock, as an unsigned 32-bit value that wraps every 2^32 ms.
uint32_t GetTickCount();

// ---- Errors raised by the platform -------------------------------------------------------

// Base of the errors the platform raises (conversions, INI writes); the window's default
// error report shows what() of these.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "'%s' is not a valid integer value"
class ConversionError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// "Unable to write to %s"
class IniFileError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// ---- Numbers -----------------------------------------------------------------------------

// Parses a whole number in the platform's integer syntax: leading spaces (not tabs); then an
// optional sign and decimal digits in the signed 32-bit range, or, without a sign, a "$", "x",
// "X", "0x" or "0X" prefix and at most 8 significant hex digits (8-digit values from 80000000
// up are negative). Nothing may follow; empty text fails. Sets code to 0 on success, otherwise
// to the 1-based position of the offending character (non-zero); value receives the number, or
// on failure the value built so far.
// The position is that of the first character that cannot continue the number ("5a" -> 2,
// "\t5" -> 1, "-$5" -> 2, "+0x5" -> 3), of the digit that overflows ("2147483648" -> 10,
// "$100000000" -> 10), or one past the end when the text stops before a digit ("" -> 1,
// "  " -> 3, "$" -> 2, "0x" -> 3, "-" -> 2). A NUL byte is an ordinary offending character.
void Val(const std::string& text, int32_t& value, int32_t& code);

// Val that raises ConversionError("'<text>' is not a valid integer value") on failure.
int32_t StrToInt(const std::string& text);

// The decimal separator of the user's locale (LC_NUMERIC, as set in the environment).
char LocaleDecimalSeparator();

// Fixed-point formatting with the given precision (significant digits, at most 18) and number
// of decimals, as the platform's float-to-text conversion does it: the value is rounded to
// min(precision, integer digits + digits) significant digits, halves away from zero; no sign
// for a value that rounds to zero; exponent form ("1.2346E7") when the integer part has more
// digits than precision. Example: FormatFixed(25.0625, 5, 2, '.') == "25.06".
// The rounding works on the value's 18-digit decimal form (correctly rounded from the binary
// value), so 2.675, which is really 2.67499999..., gives "2.67". In exponent form trailing
// zeros of the mantissa are dropped (99999.5 -> "1E5"); a negative exponent, which fixed form
// never needs, would read "E-5". precision is clamped to 1..18 and digits to 0..18; NaN and
// the infinities print as "NAN", "INF" and "-INF".
std::string FormatFixed(double value, int precision, int digits, char decimalSeparator);

// ---- Files -------------------------------------------------------------------------------

// True when path names an existing file that is not a directory.
bool FileExists(const std::string& path);

// The directory part of path without a trailing separator, except for the root ("/").
std::string ExtractFileDir(const std::string& path);

// An INI file addressed by name. Constructing it does not touch the disk; every read opens,
// reads and closes the file, so an edit made meanwhile is seen.
//  - section and key names compare case-insensitively; white space around names and values is
//    dropped; one pair of matching enclosing quotes is removed from a value;
//  - at most 2047 characters of a value are seen;
//  - LF and CRLF line ends both work, a UTF-8 byte-order mark is ignored, and the first of two
//    duplicate keys wins; only the first of two sections of the same name is looked at;
//  - lines starting with ';' are comments; lines without '=' and entries before the first
//    section are ignored;
//  - the value is trimmed, loses its quotes, and is then cut to 2047 bytes, so what is seen is
//    always the start of the whole value;
//  - only the first MiB of the file is read; a file that cannot be read (missing, no
//    permission, a directory, a FIFO or device) gives the default.
// Writing keeps every other line, comment and line end as it was: a changed entry is rewritten
// in place as "key=value", a new key goes after the last entry of its section, a new section
// is appended as "[section]" and "key=value". New lines end in LF, or in CRLF when the file's
// first line does. An existing file keeps its mode; a new one gets 0644.
class IniFile {
 public:
  explicit IniFile(std::string fileName);

  const std::string& FileName() const { return fileName_; }

  // The value of key in section, or def when the file, the section or the key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;

  // The keys of section, in the file's order, each once; none when the file or the section is
  // missing.
  std::vector<std::string> Keys(const std::string& section) const;

  // Creates the file, or rewrites it whole with this one entry added or changed, through a
  // temporary file in the same directory and a rename, so a failed write never leaves a half
  // written file. Raises IniFileError("Unable to write to <path>") on failure, and also, without
  // touching the file, for an entry that would break the file's layout (CR, LF or NUL anywhere;
  // an empty section or one containing ']'; an empty key, one containing '=' or starting with
  // ';' or '['), for a read-only file, and for a file longer than the MiB that can be read.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

 private:
  std::string fileName_;
};

}  // namespace platform
