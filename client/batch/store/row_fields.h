#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "results/photo_result.h"

namespace orv::batch {

// A photo's result as the stores write it in a row, the same for every
// backend and the same as the result line shows it: a query of the rows
// and a reader of the lines see one text for one fact.
struct row_fields {
  enum class answer_form : unsigned char { none, json, text, bytes };

  std::string path_bytes;  // the exact bytes, the row's key
  std::string path;        // as text, bytes that are not UTF-8 replaced
  std::optional<std::int64_t> size;
  // RFC 3339 in UTC with the fewest fraction digits that keep it exact, as
  // the result line writes it; mtime_ns is the same moment as a number,
  // which decides whether a file is the one recorded.
  std::optional<std::string> mtime;
  std::optional<std::int64_t> mtime_ns;
  const char* status = "";
  long http_status = 0;
  int curl_code = 0;
  int attempts = 0;
  std::int64_t ms = 0;
  std::optional<std::string> error;  // not for ok: one line of UTF-8, as in the result line
  // The answer in the first form that keeps it whole, as in the result
  // line: minified JSON, else UTF-8 text, else its bytes.
  answer_form answer_kind = answer_form::none;
  std::string answer;
  std::int64_t at_unix_ms = 0;  // when the photo ended
};

row_fields row_fields_of(const photo_result& result);

// Nanoseconds since 1970; none beyond the year 2262, where they leave 64 bits.
std::optional<std::int64_t> mtime_ns(const file_facts& file);

// A path as text, for people and queries: bytes that are not UTF-8 replaced.
std::string path_text(const std::string& path);

}  // namespace orv::batch
