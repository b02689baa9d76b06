#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace platform {

// ---- Integer syntax ----------------------------------------------------------------------

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// 1-based position of index i; texts beyond 2^31 characters are not worth a wider code.
int32_t Position(std::size_t i) {
  return i >= static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(i + 1);
}

}  // namespace

void Val(const std::string& text, int32_t& value, int32_t& code) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  value = 0;
  code = 0;
  while (i < n && text[i] == ' ') ++i;

  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  const std::size_t firstDigit = [&] {
    if (hex) return i;
    if (i < n && (text[i] == '+' || text[i] == '-')) return i + 1;
    return i;
  }();

  if (hex) {
    uint32_t acc = 0;
    for (; i < n; ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) break;
      if (acc > 0x0FFFFFFFu) {  // a ninth significant digit
        code = Position(i);
        return;
      }
      acc = acc * 16u + static_cast<uint32_t>(d);
      value = static_cast<int32_t>(acc);  // eight digits from 80000000 up wrap to negative
    }
  } else {
    const bool negative = i < n && text[i] == '-';
    i = firstDigit;
    const int64_t limit = negative ? int64_t{2147483648} : int64_t{2147483647};
    int64_t acc = 0;
    for (; i < n && IsDecimalDigit(text[i]); ++i) {
      const int64_t next = acc * 10 + (text[i] - '0');
      if (next > limit) {
        code = Position(i);
        return;
      }
      acc = next;
      value = static_cast<int32_t>(negative ? -acc : acc);
    }
  }

  if (i == firstDigit || i < n) code = Position(i);  // no digits, or something follows
}

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  int32_t code = 0;
  Val(text, value, code);
  if (code != 0) throw ConversionError("'" + text + "' is not a valid integer value");
  return value;
}

// ---- Locale ------------------------------------------------------------------------------

char LocaleDecimalSeparator() {
  // A locale object of our own: setlocale() would change the whole process.
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return '.';
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  char sep = '.';
  // A separator that is not one ASCII byte cannot go into a char; keep the point then.
  if (radix != nullptr && radix[0] != '\0' && radix[1] == '\0' &&
      static_cast<unsigned char>(radix[0]) < 0x80) {
    sep = radix[0];
  }
  freelocale(loc);
  return sep;
}

// ---- Fixed-point formatting --------------------------------------------------------------

namespace {

constexpr int kMaxDigits = 18;

// |value| as 18 significant decimal digits: 0.d0d1...d17 * 10^exponent, so exponent is the
// number of integer digits. The original platform rounds from such an 18-digit decimal.
struct Decimal {
  std::array<char, kMaxDigits> digits{};  // '0'..'9'
  int exponent = 0;
  bool negative = false;

  bool IsZero() const {
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
  }
};

Decimal ToDecimal(double value) {
  Decimal d;
  d.digits.fill('0');
  d.negative = std::signbit(value);
  if (value == 0.0) return d;
  // The exact binary value, correctly rounded: "d.ddddddddddddddddde+XX". Not printf: the Qt
  // application object sets the C locale from the environment, and a locale's decimal point
  // may be more than one byte (ps_AF's is two), which would shift every digit after it.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                               std::chars_format::scientific, kMaxDigits - 1);
  *r.ptr = '\0';
  d.digits[0] = buf[0];
  for (int k = 1; k < kMaxDigits; ++k) d.digits[k] = buf[k + 1];
  d.exponent = std::atoi(buf + kMaxDigits + 2) + 1;
  return d;
}

// Keeps count significant digits, halves away from zero; count <= 0 rounds at the first digit
// or below it.
void RoundTo(Decimal& d, int count) {
  if (count >= kMaxDigits) return;
  if (count < 0) {
    d.digits.fill('0');
    return;
  }
  const bool up = d.digits[count] >= '5';
  for (int k = count; k < kMaxDigits; ++k) d.digits[k] = '0';
  if (!up) return;
  int k = count - 1;
  while (k >= 0 && d.digits[k] == '9') d.digits[k--] = '0';
  if (k >= 0) {
    ++d.digits[k];
  } else {  // carried past the first digit: 9.99 -> 10.0
    d.digits[0] = '1';
    ++d.exponent;
  }
}

}  // namespace

std::string FormatFixed(double value, int precision, int digits, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  precision = std::clamp(precision, 1, kMaxDigits);
  digits = std::clamp(digits, 0, kMaxDigits);

  Decimal d = ToDecimal(value);
  if (!d.IsZero()) RoundTo(d, std::min(precision, d.exponent + digits));

  std::string out;
  if (d.IsZero()) {
    out = "0";  // never "-0.00"
    if (digits > 0) out += decimalSeparator + std::string(static_cast<std::size_t>(digits), '0');
    return out;
  }
  if (d.negative) out += '-';

  if (d.exponent > precision) {
    // Too many integer digits for fixed form: the general form's mantissa and exponent,
    // "1.2346E5". A negative exponent would read "E-5", but small values never get here.
    out += d.digits[0];
    int last = precision - 1;
    while (last > 0 && d.digits[last] == '0') --last;
    if (last > 0) {
      out += decimalSeparator;
      out.append(d.digits.begin() + 1, d.digits.begin() + last + 1);
    }
    out += 'E';
    out += std::to_string(d.exponent - 1);
    return out;
  }

  auto digitAt = [&](int pos) { return pos >= 0 && pos < kMaxDigits ? d.digits[pos] : '0'; };
  if (d.exponent <= 0) {
    out += '0';
  } else {
    for (int k = 0; k < d.exponent; ++k) out += digitAt(k);
  }
  if (digits > 0) {
    out += decimalSeparator;
    for (int k = 0; k < digits; ++k) out += digitAt(d.exponent + k);
  }
  return out;
}

}  // namespace platform
