#include "done_paths.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "orv/base64.h"

namespace {

// The exact bytes of the path a result line records: "path_base64" holds
// them when "path" had to replace bytes that were not UTF-8. The fields are
// read one by one and the others skipped unread: a whole-document parse
// would turn down lines whose answer holds numbers no double can hold, or
// lone surrogate escapes, and their photos would be sent again.
bool done_path_of(simdjson::ondemand::parser& parser, const std::string& line, std::string& path) {
  const simdjson::padded_string padded(line);
  simdjson::ondemand::document document;
  simdjson::ondemand::object result;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
      document.get_object().get(result) != simdjson::SUCCESS) {
    return false;
  }
  bool ok = false, have_path = false, have_exact_path = false;
  std::string text_path;
  for (auto field : result) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (key != "status" && key != "path" && key != "path_base64") continue;
    std::string_view value;
    if (field.value().get_string().get(value) != simdjson::SUCCESS) return false;
    if (key == "status") {
      ok = value == "ok";
    } else if (key == "path") {
      text_path.assign(value);
      have_path = true;
    } else {
      path = orv::base64_decode(std::string(value));
      have_exact_path = true;
    }
  }
  if (!ok || (!have_path && !have_exact_path)) return false;
  if (!have_exact_path) path = std::move(text_path);
  return true;
}

}  // namespace

bool read_done_paths(const std::string& file, done_record& done, std::string& problem) {
  std::ifstream input(file, std::ios::binary);
  if (!input) {
    problem = "cannot read --skip-done file '" + file + "': " + std::strerror(errno);
    return false;
  }
  simdjson::ondemand::parser parser;
  std::string line;
  std::string path;
  while (std::getline(input, line)) {
    if (input.eof()) {
      // No line end: the write was cut off.
      done.ends_mid_line = !line.empty();
      break;
    }
    if (done_path_of(parser, line, path)) done.paths.insert(path);
  }
  if (input.bad()) {
    problem = "cannot read --skip-done file '" + file + "'";
    return false;
  }
  return true;
}

std::size_t remove_done(std::vector<photo_entry>& photos, const std::set<std::string>& done) {
  if (done.empty()) return 0;
  const auto kept_end = std::remove_if(photos.begin(), photos.end(),
                                       [&](const photo_entry& photo) { return done.count(photo.path) != 0; });
  const auto removed = static_cast<std::size_t>(photos.end() - kept_end);
  photos.erase(kept_end, photos.end());
  return removed;
}
