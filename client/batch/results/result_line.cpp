#include "results/result_line.h"

#include <cstdint>

#include "results/json_text.h"
#include "results/reads_text.h"
#include "orv/base64.h"
#include "results/rfc3339_time.h"
#include "support/text_lines.h"
#include "results/utf8.h"

namespace orv::batch {

namespace {

std::string base64_of(const std::string& bytes) {
  // Paths and answers this large are not sent or received by this tool; the
  // cut only keeps the count within what the encoder takes.
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size()));
}

void add_field(std::string& line, const char* name, const std::string& json_value) {
  line += line.size() > 1 ? ",\"" : "\"";
  line += name;
  line += "\":";
  line += json_value;
}

void add_answer(std::string& line, const std::string& answer) {
  if (auto minified = minify_json(answer)) {
    add_field(line, "answer", *minified);
  } else if (is_valid_utf8(answer)) {
    add_field(line, "answer_text", json_string(answer));
  } else {
    add_field(line, "answer_base64", json_string(base64_of(answer)));
  }
}

}  // namespace

// Error texts come from libcurl and the system; they must stay one line,
// valid UTF-8 for the JSON reader, and end without the spaces a final line
// end leaves.
std::string error_line(const std::string& text) {
  std::string line = orv::detail::one_line(replace_invalid_utf8(text));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string result_line(const photo_result& result) {
  std::string line = "{";
  const bool path_is_text = is_valid_utf8(result.path);
  add_field(line, "path", json_string(path_is_text ? result.path : replace_invalid_utf8(result.path)));
  if (!path_is_text) add_field(line, "path_base64", json_string(base64_of(result.path)));
  if (result.file) {
    add_field(line, "size", std::to_string(result.file->size));
    // A time RFC 3339 cannot write (past the year 9999) leaves the line
    // with a size alone, which no later run takes for an unchanged file.
    if (const auto mtime = rfc3339_exact({result.file->mtime_seconds, result.file->mtime_nanoseconds})) {
      add_field(line, "mtime", json_string(*mtime));
    }
  }
  add_field(line, "status", json_string(status_name(result.status)));
  add_field(line, "http_status", std::to_string(result.http_status));
  add_field(line, "curl_code", std::to_string(result.curl_code));
  add_field(line, "attempts", std::to_string(result.attempts));
  add_field(line, "ms", std::to_string(result.ms));
  add_field(line, "at", json_string(rfc3339_utc_ms(result.at_unix_ms)));
  if (result.status != photo_status::ok) add_field(line, "error", json_string(error_line(result.error)));
  if (result.has_answer) add_answer(line, result.answer);
  if (result.same_content_as) add_field(line, "same_content_as", json_string(replace_invalid_utf8(*result.same_content_as)));
  if (result.camera) add_field(line, "camera", json_string(replace_invalid_utf8(*result.camera)));
  if (result.reads) add_field(line, "reads", reads_json(*result.reads));
  line += "}\n";
  return line;
}

}  // namespace orv::batch
