/*
 * Reads the text of a watch list into entries, one per line, and stops at the first line it cannot
 * use. read_watch_list cuts and counts the lines and skips blank ones and comments; entry_of tells
 * a pattern from a plate, checks it, and hands what follows to fields_of for the label and
 * cameras. Problems travel back as text, and the file and line are put in front at the top level.
 */
#include "reads/watch_list.h"

#include <re2/re2.h>

#include "reads/plate_text.h"

namespace orv::batch {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The position of the slash that closes a pattern opened at 0: the first one
// not escaped by a backslash, since "\/" is RE2's way to write a slash.
std::size_t closing_slash(std::string_view line) {
  bool escaped = false;
  for (std::size_t i = 1; i < line.size(); ++i) {
    // A backslash uses up the character after it, so an escaped backslash does not escape a slash:
    // `/a\/b/` closes at 5, `/a\\/` at 4.
    if (escaped) {
      escaped = false;
    } else if (line[i] == '\\') {
      escaped = true;
    } else if (line[i] == '/') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> fields;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, substr takes the whole rest. Even an empty text gives one empty field,
    // so the caller may take the front without a check.
    fields.emplace_back(trimmed(text.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// The entry of one line that says something, or a problem text.
std::optional<watch_entry> entry_of(std::string_view line, std::string& problem) {
  watch_entry entry;
  // What follows the plate or the pattern: ",LABEL,CAMERA…", or nothing.
  std::string_view after;
  // Needs a line that is trimmed and not empty, as read_watch_list passes it.
  if (line.front() == '/') {
    // The closing slash is found before any comma is looked for, so a pattern may hold commas, as
    // in `/A{1,2}/,gate`.
    const std::size_t close = closing_slash(line);
    if (close == std::string_view::npos) {
      problem = "a pattern opened with \"/\" is not closed";
      return std::nullopt;
    }
    entry.is_pattern = true;
    entry.written = std::string(line.substr(1, close - 1));
    after = trimmed(line.substr(close + 1));
    if (!after.empty() && after.front() != ',') {
      problem = "a pattern's closing \"/\" is followed by a comma or nothing";
      return std::nullopt;
    }
    if (entry.written.empty()) {
      problem = "the pattern is empty";
      return std::nullopt;
    }
    RE2::Options options;
    options.set_log_errors(false);
    // Compiled here just to be checked, while the problem can still be tied to its line;
    // watch_index compiles the pattern again for matching.
    const RE2 pattern(entry.written, options);
    if (!pattern.ok()) {
      problem = "the pattern cannot be used: " + pattern.error();
      return std::nullopt;
    }
  } else {
    const std::size_t comma = line.find(',');
    entry.written = std::string(trimmed(line.substr(0, comma)));
    const auto normalized = normalized_plate(entry.written);
    if (!normalized) {
      problem = "the plate is not UTF-8";
      return std::nullopt;
    }
    // Text made of separators alone, such as "-", normalises to nothing.
    if (normalized->empty()) {
      problem = "the entry has no plate";
      return std::nullopt;
    }
    entry.normalized = *normalized;
    // The comma is kept so that both branches leave `after` in the same form, and one substr(1)
    // below drops it.
    if (comma != std::string_view::npos) after = line.substr(comma);
  }
  if (after.empty()) return entry;
  auto fields = fields_of(after.substr(1));
  entry.label = std::move(fields.front());
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // "AB123,stolen," is refused here: its last field is empty. An entry for all cameras leaves
    // the names out altogether.
    if (fields[i].empty()) {
      problem = "a camera's name is empty";
      return std::nullopt;
    }
    entry.cameras.push_back(std::move(fields[i]));
  }
  return entry;
}

}  // namespace

bool read_watch_list(std::string_view text, std::string_view file_name, std::vector<watch_entry>& entries,
                     std::string& problem) {
  std::vector<watch_entry> read;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before blank lines and comments are skipped, so the number agrees with the file.
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = std::string(file_name) + ":" + std::to_string(line_number);
    std::string line_problem;
    auto entry = entry_of(line, line_problem);
    if (!entry) {
      problem = where + ": " + line_problem;
      return false;
    }
    entry->where = where;
    read.push_back(std::move(*entry));
  }
  // Added once the whole text has been read, so a list with a bad line leaves `entries` as it was.
  entries.insert(entries.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  return true;
}

}  // namespace orv::batch
