/*
 * Checks how long options are spelled and converts time-outs given as text. The option check only
 * reads argv and stops at the first problem, skipping arguments that are values of other options.
 * A time-out is validated as seconds first and rounded to milliseconds separately. Problems are
 * handed back as text; nothing is printed here.
 */
#include "command_line.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tool_defaults.h"

namespace {

bool takes_value(const char* short_options, char letter) {
  // With "j:v", j takes a value and v does not. A colon in the option string is punctuation, not
  // an option letter.
  const char* found = std::strchr(short_options, letter);
  return found != nullptr && letter != ':' && found[1] == ':';
}

// Every long option whose name starts with `given`.
std::vector<std::string> starting_with(std::string_view given, const option* long_options) {
  std::vector<std::string> names;
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (std::string_view(o->name).starts_with(given)) names.emplace_back(std::string("--") + o->name);
  }
  return names;
}

}  // namespace

std::string long_option_problem(int argc, char* const argv[], const char* short_options,
                                const option* long_options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") return "";
    if (argument.starts_with("--")) {
      // In "--jobs=8" the "=" is at 6, so the name is the 4 characters from 2. Without "=", npos -
      // 2 still exceeds what is left, and substr takes the rest.
      const std::string_view name = argument.substr(2, argument.find('=') - 2);
      const option* exact = nullptr;
      for (const option* o = long_options; o->name != nullptr; ++o) {
        if (name == o->name) exact = o;
      }
      if (exact == nullptr) {
        const std::vector<std::string> near = name.empty() ? std::vector<std::string>() : starting_with(name, long_options);
        std::string problem = "unknown option --" + std::string(name);
        if (!near.empty()) {
          problem += "; options are not abbreviated: did you mean ";
          for (std::size_t k = 0; k < near.size(); ++k) problem += (k == 0 ? "" : k + 1 == near.size() ? " or " : ", ") + near[k];
          problem += "?";
        }
        return problem;
      }
      // The next argument is this option's value and must be skipped, even if it starts with
      // dashes.
      if (exact->has_arg == required_argument && argument.find('=') == std::string_view::npos) ++i;
    } else if (argument.size() > 1 && argument.front() == '-') {
      for (std::size_t k = 1; k < argument.size(); ++k) {
        // The first letter that takes a value claims the rest of the argument: if j does, the 8 in
        // "-j8" is not looked up as an option.
        if (takes_value(short_options, argument[k])) {
          if (k + 1 == argument.size()) ++i;  // the value is the next argument
          break;
        }
      }
    }
  }
  return "";
}

std::optional<double> timeout_seconds(const char* option, const char* value, std::string& problem) {
  bool digits = false;
  bool point = false;
  bool plain = *value != '\0';
  for (const char* c = value; *c != '\0' && plain; ++c) {
    if (*c >= '0' && *c <= '9') {
      digits = true;
    } else if (*c == '.' && !point) {
      point = true;
    } else {
      plain = false;
    }
  }
  // The hexadecimal forms, "inf" and "nan" that strtod would take are not
  // numbers here.
  const double seconds = plain && digits ? std::strtod(value, nullptr) : 0;
  char longest[32];
  std::snprintf(longest, sizeof longest, "%.0f", tool_defaults::longest_timeout_seconds);
  // Text that was not plain arrives as 0, so "", "." and "1e3" fail here along with a real zero.
  // Digits too many for a double become infinity and fail too.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > tool_defaults::longest_timeout_seconds) {
    problem = std::string("invalid value '") + value + "' for " + option + ": seconds, a decimal number above 0 and at most " + longest;
    return std::nullopt;
  }
  return seconds;
}

std::chrono::milliseconds whole_milliseconds(double seconds) {
  // 0.0004 seconds is 0.4 ms and becomes 1, so a positive time-out does not turn into 0. The value
  // must be finite and its milliseconds must fit in 64 bits.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}
