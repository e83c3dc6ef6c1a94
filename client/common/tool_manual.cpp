/*
 * Derives both the help text and getopt_long's tables from one description of a tool. For the
 * help, each option's spelling fills the left column and its summary, with limits and default, the
 * right, joined by the same aligning function that lays out settings and exit statuses. For
 * parsing, the short and long tables come from the same option entries, and the code getopt_long
 * returns leads back to its entry.
 */
#include "tool_manual.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tool_manual {

namespace {

// The column at which an option's help starts.
constexpr std::size_t help_column = 29;
// The widest an option's help line grows by its limits and default, so
// that the help fits 100 columns.
constexpr std::size_t widest_help_line = 64;

// A whole value goes through %lld, so 1000000 prints in full where %g would give 1e+06; 0.5 takes
// the %g branch. The value must fit a long long, as the cast is undefined otherwise.
std::string number_text(double value) {
  char text[32];
  if (value == static_cast<double>(static_cast<long long>(value))) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(text, sizeof text, "%g", value);
  }
  return text;
}

std::string with_unit(double value, const char* unit) {
  return number_text(value) + (*unit != '\0' ? std::string(" ") + unit : std::string());
}

std::string spelling(const option_entry& entry) {
  // Without a letter, four spaces stand in for the width of "-j, ", which keeps the long names in
  // line.
  std::string names = entry.letter != 0 ? std::string("-") + entry.letter + ", " : std::string("    ");
  names += std::string("--") + entry.name;
  if (entry.value != nullptr) names += std::string(" ") + entry.value;
  return names;
}

// Lines of `text` each indented by `indent` spaces but the first, which
// goes after `head` padded to the indent (or on a line of its own when
// `head` is wider).
std::string aligned(const std::string& head, std::string_view text, std::size_t indent) {
  std::string out = head;
  // At least one space must separate head and text: with an indent of 29, a head of 28 characters
  // still fits, and one of 29 puts the text on the next line.
  if (out.size() + 1 > indent) {
    out += '\n';
    out.append(indent, ' ');
  } else {
    out.append(indent - out.size(), ' ');
  }
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  out += '\n';
  return out;
}

}  // namespace

std::string option_summary(const option_entry& entry) {
  std::vector<std::string> pieces;
  if (entry.lowest && entry.highest) {
    pieces.push_back(", from " + number_text(*entry.lowest) + " to " + with_unit(*entry.highest, entry.unit));
  } else if (entry.highest) {
    pieces.push_back(", at most " + with_unit(*entry.highest, entry.unit));
  } else if (entry.lowest) {
    pieces.push_back(", at least " + with_unit(*entry.lowest, entry.unit));
  }
  if (entry.fallback != nullptr) {
    // The first character alone decides: "4" gives " (default 4)", "off" gives " (default: off)".
    const bool number = *entry.fallback >= '0' && *entry.fallback <= '9';
    pieces.push_back(std::string(number ? " (default " : " (default: ") + entry.fallback + ")");
  }
  std::string text = entry.help;
  // Taken by copy, because a piece that moves to a new line loses its leading space.
  for (std::string piece : pieces) {
    // Measures just the last line of the text so far, so the help's own line breaks count, as do
    // breaks added for an earlier piece.
    const std::size_t line_start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    // A last line of 50 characters takes a piece of 14 and reaches 64 exactly; a piece of 15 goes
    // to a new line. The comma of a limit stays behind at the end of the old line.
    if (text.size() - line_start + piece.size() > widest_help_line) {
      if (piece.front() == ' ') piece.erase(0, 1);
      text += (piece.front() == ',' ? ",\n" + piece.substr(2) : "\n" + piece);
    } else {
      text += piece;
    }
  }
  return text;
}

std::string help_text(const manual& page) {
  std::string text;
  for (std::size_t i = 0; i < page.synopsis.size(); ++i) {
    // Later usage lines are padded by the seven characters of "usage: ". An empty synopsis line
    // leaves the tool's name alone, without a trailing space.
    text += std::string(i == 0 ? "usage: " : "       ") + page.tool + (*page.synopsis[i] != '\0' ? " " : "") +
            page.synopsis[i] + "\n";
  }
  if (*page.description != '\0') text += std::string(page.description) + "\n";
  if (!page.options.empty()) {
    text += "\nOptions:\n";
    for (const option_entry& entry : page.options) text += aligned("  " + spelling(entry), option_summary(entry), help_column);
  }
  if (!page.settings.empty()) {
    text += "\nSettings, from the environment:\n";
    for (const setting_entry& setting : page.settings) text += aligned(std::string("  ") + setting.name, setting.meaning, help_column);
  }
  if (!page.exits.empty()) {
    text += "\nExit status:\n";
    for (const exit_entry& exit : page.exits) text += aligned("  " + std::to_string(exit.status), exit.meaning, 8);
  }
  if (*page.closing != '\0') text += std::string("\n") + page.closing + "\n";
  return text;
}

std::string short_options(const manual& page) {
  std::string letters = ":";
  for (const option_entry& entry : page.options) {
    if (entry.letter == 0) continue;
    // A letter j with a value followed by h without one makes ":j:h".
    letters += entry.letter;
    if (entry.value != nullptr) letters += ':';
  }
  return letters;
}

std::vector<option> long_options(const manual& page) {
  std::vector<option> table;
  for (const option_entry& entry : page.options) {
    // The null flag makes getopt_long return the entry's code. The name is pointed to, not copied,
    // so the page's strings must outlive the table.
    table.push_back({entry.name, entry.value != nullptr ? required_argument : no_argument, nullptr, entry.code});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

const option_entry& entry_of(const manual& page, int code) {
  for (const option_entry& entry : page.options) {
    // The reference points into the page's own entries and is valid as long as they are. Should
    // two entries share a code, the first is returned.
    if (entry.code == code) return entry;
  }
  std::fprintf(stderr, "%s: no option of code %d in its own table\n", page.tool, code);
  std::abort();
}

}  // namespace tool_manual
