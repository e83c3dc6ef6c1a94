#include "done_paths.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "orv/base64.h"

namespace {

// The exact bytes of the path a result line records: "path_base64" holds
// them when "path" had to replace bytes that were not UTF-8.
bool done_path_of(simdjson::dom::parser& parser, const std::string& line, std::string& path) {
  simdjson::dom::element result;
  if (parser.parse(line).get(result) != simdjson::SUCCESS) return false;
  std::string_view status;
  if (result["status"].get(status) != simdjson::SUCCESS || status != "ok") return false;
  std::string_view text;
  if (result["path_base64"].get(text) == simdjson::SUCCESS) {
    path = orv::base64_decode(std::string(text));
    return true;
  }
  if (result["path"].get(text) != simdjson::SUCCESS) return false;
  path.assign(text);
  return true;
}

}  // namespace

bool read_done_paths(const std::string& file, std::set<std::string>& done, std::string& problem) {
  std::ifstream input(file, std::ios::binary);
  if (!input) {
    problem = "cannot read --skip-done file '" + file + "': " + std::strerror(errno);
    return false;
  }
  simdjson::dom::parser parser;
  std::string line;
  std::string path;
  while (std::getline(input, line)) {
    if (input.eof()) break;  // no line end: the write was cut off
    if (done_path_of(parser, line, path)) done.insert(path);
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
