// The command line every tool takes, and its numbers.
#include <algorithm>

#include "platform/platform.h"
#include "tools/reading/reading.h"

namespace qx517reading {

namespace {

// An argument such as -5 or -12x counts as an operand because only the first character after the
// dash is looked at. So -.5 is not one, and ends up refused as an unknown option.
bool IsNegativeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

}  // namespace

// Fills line only on success or for help and version; after an error the caller's line is as it
// was. Repeated options are all kept, in the order given.
std::string ParseCommandLine(const std::vector<std::string>& args,
                             std::span<const OptionSpec> known, CommandLine& line) {
  CommandLine out;
  // Help and version are looked for first, so that they win over mistakes elsewhere: --bogus
  // --help still shows the help. The first of them decides, and nothing after -- counts.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      out.help = arg != "--version";
      out.version = arg == "--version";
      line = out;
      return {};
    }
  }
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-" || IsNegativeNumber(arg)) {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return "unknown option '" + arg + "'";
    const std::size_t eq = arg.find('=');
    // Without an equals sign eq is npos and the name is the whole argument.
    const std::string name = arg.substr(0, eq);
    const auto option = std::find_if(known.begin(), known.end(),
                                     [&](const OptionSpec& s) { return name == s.name; });
    if (option == known.end()) return "unknown option '" + name + "'";
    if (!option->takesValue) {
      if (eq != std::string::npos) return name + " takes no value";
      out.options.emplace_back(name, "");
    } else if (eq != std::string::npos) {
      // Only the first equals sign splits: --output=a=b gives a=b, and --output= gives an empty
      // value.
      out.options.emplace_back(name, arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it starts with, and ++i keeps it from
      // being parsed again.
      out.options.emplace_back(name, args[++i]);
    } else {
      return name + " needs a value";
    }
  }
  line = out;
  return {};
}

std::string Refusal(const std::string& what, const std::string& takes, const std::string& text) {
  return what + " takes " + takes + ", not '" + text + "'";
}

// Leaves value alone on refusal. The number goes through 32 bits, so wider bounds admit nothing
// more.
std::string ParseWhole(const std::string& what, const std::string& takes, const std::string& text,
                       int64_t min, int64_t max, int64_t& value) {
  int32_t v = 0;
  int32_t code = 0;
  platform::Val(text, v, code);
  if (text.empty() || code != 0 || v < min || v > max) return Refusal(what, takes, text);
  value = v;
  return {};
}

// Rounds to whole milliseconds by way of tenths: 2.5 gives whole 2 and fraction 5, padded to 5000,
// so 2000 + 500 = 2500.
bool ParseSeconds(const std::string& text, int64_t& ms) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t whole = 0;
  std::size_t wholeDigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++wholeDigits) {
    whole = whole * 10 + (text[i] - '0');
    // Checked at each digit, so that a long number cannot overflow.
    if (whole > 1000000000) return false;
  }
  int64_t fraction = 0;  // in tenths of a millisecond
  bool nonZeroFraction = false;
  std::size_t fractionDigits = 0;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fractionDigits) {
      if (fractionDigits < 4) fraction = fraction * 10 + (text[i] - '0');
      if (text[i] != '0') nonZeroFraction = true;
    }
  }
  // Text left over, or no digit at all, is refused; "5." and ".5" pass.
  if (i != text.size() || wholeDigits + fractionDigits == 0) return false;
  for (std::size_t d = fractionDigits; d < 4; ++d) fraction *= 10;
  int64_t value = whole * 1000 + (fraction + 5) / 10;
  // 0.0004 would round to 0; a time that is not zero stays at least 1 ms.
  if (value == 0 && nonZeroFraction) value = 1;
  ms = negative ? -value : value;
  return true;
}

std::string ParseEvery(const std::string& text, int64_t& ms) {
  int64_t v = 0;
  if (!ParseSeconds(text, v) || v < kMinEveryMs || v > kMaxEveryMs) {
    return Refusal("--every", "seconds from 1 to 86400, such as 60 or 2.5", text);
  }
  ms = v;
  return {};
}

}  // namespace qx517reading
