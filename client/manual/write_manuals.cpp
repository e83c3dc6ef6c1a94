// Writes what is made from the tools' option tables at build time, and what
// the docs' check reads:
//
//   orv-write-manuals completion TOOL TEMPLATE OUTPUT
//   orv-write-manuals json
//
// A completion template is the completion's bash with @WORDS@ (every
// spelling of every option), @FILE_VALUE_OPTIONS@ (those whose value is a
// file or a directory) and @OTHER_VALUE_OPTIONS@ (those whose value is
// anything else) in place of the lists, the latter two as a case pattern.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tool_manual.h"

namespace {

using tool_manual::manual;
using tool_manual::option_entry;
using tool_manual::value_kind;

// Both commands read this one list: completion looks its tool up here, and json emits the pages in
// this order. A tool left out is refused by the first and absent from the second.
const manual* const manuals[] = {&tool_manual::plate_manual(), &tool_manual::batch_manual(),
                                 &tool_manual::token_manual(), &tool_manual::sign_manual()};

// The short spelling comes first, and a letter of 0 means there is none: orv-sign's help entry
// gives "-h" and "--help", its explain entry only "--explain".
std::vector<std::string> spellings(const option_entry& entry) {
  std::vector<std::string> names;
  if (entry.letter != 0) names.push_back(std::string("-") + entry.letter);
  names.push_back(std::string("--") + entry.name);
  return names;
}

// The separator goes in only once the text holds something, so none leads or trails: "-h" and
// "--help" with " | " become "-h | --help".
std::string joined(const std::vector<std::string>& words, std::string_view between) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : std::string(between)) + word;
  return text;
}

// A case pattern that matches nothing a user types stands for no option.
std::string pattern_of(const std::vector<std::string>& words) {
  // An empty pattern would be a syntax error in a bash case. orv-sign takes this path for both
  // patterns, since none of its options has a value.
  return words.empty() ? std::string("--@no-such-option@") : joined(words, " | ");
}

// Replaces every occurrence. The search resumes behind the inserted text, so a placeholder inside
// `by` is not expanded again and cannot keep the loop going. The placeholder must not be empty, as
// an empty one is found at every position.
std::string replaced(std::string text, std::string_view placeholder, const std::string& by) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + by.size())) {
    text.replace(at, placeholder.size(), by);
  }
  return text;
}

// The output is opened only after the tool is known and the template has been read, so an unknown
// tool or an unreadable template leaves an existing output file as it was.
int write_completion(const char* tool, const char* template_path, const char* output_path) {
  const manual* page = nullptr;
  for (const manual* candidate : manuals) {
    if (std::string_view(candidate->tool) == tool) page = candidate;
  }
  if (page == nullptr) {
    std::fprintf(stderr, "orv-write-manuals: no tool %s\n", tool);
    return 1;
  }
  std::ifstream in(template_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orv-write-manuals: cannot read %s\n", template_path);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words, file_values, other_values;
  for (const option_entry& entry : page->options) {
    for (const std::string& name : spellings(entry)) {
      words.push_back(name);
      // Each spelling is sorted by its option's kind, so the short and the long form land in the
      // same list. An option without a value is offered as a word but joins neither pattern.
      if (entry.kind == value_kind::file || entry.kind == value_kind::directory) {
        file_values.push_back(name);
      } else if (entry.kind != value_kind::none) {
        other_values.push_back(name);
      }
    }
  }
  text = replaced(text, "@WORDS@", joined(words, " "));
  text = replaced(text, "@FILE_VALUE_OPTIONS@", pattern_of(file_values));
  text = replaced(text, "@OTHER_VALUE_OPTIONS@", pattern_of(other_values));
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes what is still buffered, so the test after it also catches a write that fails
  // late, such as on a full disk, along with an open that failed.
  out.close();
  if (!out) {
    std::fprintf(stderr, "orv-write-manuals: cannot write %s\n", output_path);
    return 1;
  }
  return 0;
}

// Quotes, backslashes and line feeds are escaped, and other bytes pass through unchanged, so the
// tables' text must hold no other control characters. For example, a"b becomes "a\"b".
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The stream's default format keeps six significant digits and drops trailing zeros: 0.5 stays
// 0.5, and 1000000 becomes 1e+06, which is still a JSON number.
std::string json_number_or_null(const std::optional<double>& value) {
  if (!value) return "null";
  std::ostringstream text;
  text << *value;
  return text.str();
}

const char* kind_name(value_kind kind) {
  // Without a default label, a compiler that checks enum switches can point out a kind added later
  // but not named here.
  switch (kind) {
    case value_kind::none: return "none";
    case value_kind::number: return "number";
    case value_kind::duration: return "duration";
    case value_kind::file: return "file";
    case value_kind::directory: return "directory";
    case value_kind::text: return "text";
  }
  return "?";
}

int write_json() {
  std::string text = "{";
  bool first_tool = true;
  for (const manual* page : manuals) {
    // JSON allows no trailing comma, so each item but the first brings its own in front. The same
    // flag scheme serves the inner lists, and an empty one, like orv-plate's options, closes as
    // [].
    text += std::string(first_tool ? "" : ",") + "\n " + json_string(page->tool) + ": {\"options\": [";
    first_tool = false;
    bool first = true;
    for (const option_entry& entry : page->options) {
      text += std::string(first ? "" : ",") + "\n  {\"name\": " + json_string(entry.name) +
              ", \"letter\": " + (entry.letter != 0 ? json_string(std::string(1, entry.letter)) : "null") +
              ", \"value\": " + (entry.value != nullptr ? json_string(entry.value) : "null") +
              ", \"kind\": " + json_string(kind_name(entry.kind)) +
              ", \"default\": " + (entry.fallback != nullptr ? json_string(entry.fallback) : "null") +
              ", \"lowest\": " + json_number_or_null(entry.lowest) +
              ", \"highest\": " + json_number_or_null(entry.highest) +
              ", \"summary\": " + json_string(tool_manual::option_summary(entry)) + "}";
      first = false;
    }
    text += "],\n  \"settings\": [";
    first = true;
    for (const tool_manual::setting_entry& setting : page->settings) {
      text += std::string(first ? "" : ", ") + json_string(setting.name);
      first = false;
    }
    text += "],\n  \"exits\": {";
    first = true;
    for (const tool_manual::exit_entry& exit : page->exits) {
      // The status is quoted because JSON object keys must be strings.
      text += std::string(first ? "" : ", ") + "\"" + std::to_string(exit.status) + "\": " + json_string(exit.meaning);
      first = false;
    }
    text += "},\n  \"help\": " + json_string(tool_manual::help_text(*page)) + "}";
  }
  text += "\n}\n";
  std::fputs(text.c_str(), stdout);
  // Output to a pipe or file may sit in the buffer until here, so the flush is what turns a failed
  // write into status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Without arguments argv[1] is null, which a string_view must not be built from; the empty
  // command falls through to the usage line.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "completion" && argc == 5) return write_completion(argv[2], argv[3], argv[4]);
  if (command == "json" && argc == 2) return write_json();
  std::fputs("usage: orv-write-manuals completion TOOL TEMPLATE OUTPUT | json\n", stderr);
  return 1;
}
