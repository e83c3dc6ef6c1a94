#pragma once

#include <getopt.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

// What a tool tells its user, held once: its options, settings and exit
// statuses. The option parser, --help, the bash completion and the check of
// the manual page and the docs all read the same table, so that none of
// them can name an option, a default or a limit the others do not.
namespace tool_manual {

// What the value of an option is, as far as completing it and checking
// the docs care.
enum class value_kind {
  none,       // the option takes no value
  number,     // a count, a rate or seconds
  duration,   // seconds, or a number with s, m or h
  file,       // a file name (completed as one)
  directory,  // a directory (completed as a file name)
  text,       // anything else: a name, a URI, a value
};

struct option_entry {
  int code;              // what getopt_long returns for it: the letter, or a code of 256 and above
  char letter;           // the short spelling, or 0 for none
  const char* name;      // the long spelling, without its "--"
  const char* value;     // the value's name in the help ("N", "FILE"), or nullptr
  value_kind kind;
  const char* help;      // the help's lines for it, '\n' between them
  const char* fallback;  // the default as the help writes it, or nullptr
  // The limits, inclusive, of a number or a duration in seconds; `unit`
  // follows them in the text ("at least 3 s").
  std::optional<double> lowest = std::nullopt;
  std::optional<double> highest = std::nullopt;
  const char* unit = "";
};

struct setting_entry {
  const char* name;
  const char* meaning;
};

struct exit_entry {
  int status;
  const char* meaning;
};

struct manual {
  const char* tool;
  std::span<const char* const> synopsis;  // the usage lines, after "usage: "
  const char* description;                // paragraphs of the help, or ""
  std::span<const option_entry> options;
  std::span<const setting_entry> settings;
  std::span<const exit_entry> exits;
  const char* closing;  // a last paragraph, or ""
};

// The help, for standard output: usage, description, options with their
// limits and defaults, settings and exit statuses.
std::string help_text(const manual& page);

// One option's own help line(s) with its limits and default, as --help and
// the docs' check read them.
std::string option_summary(const option_entry& entry);

// getopt_long's tables made from `page.options`: the short options (":"
// first, so that a missing value is told apart) and the long ones, ending
// in the zero entry.
std::string short_options(const manual& page);
std::vector<option> long_options(const manual& page);

// The entry whose code is `code`; the tables are written together with the
// parsers, so a code not in the table is a fault of the program.
const option_entry& entry_of(const manual& page, int code);

// Each tool's manual.
const manual& plate_manual();
const manual& batch_manual();
const manual& token_manual();
const manual& sign_manual();

}  // namespace tool_manual
