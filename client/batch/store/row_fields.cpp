/*
 * Turns a photo's result into the values of one row, so that the backends need only bind them.
 * Paths and answers that are not UTF-8 get a text or byte form here, and what is unknown stays an
 * empty optional.
 */
#include "store/row_fields.h"

#include "results/json_text.h"
#include "results/result_line.h"
#include "results/rfc3339_time.h"
#include "results/utf8.h"

namespace orv::batch {

std::optional<std::int64_t> mtime_ns(const file_facts& file) {
  // The 1 taken off leaves room for the nanoseconds: the limit is 9223372035, and
  // 9223372035999999999 still fits in 64 bits.
  constexpr std::int64_t limit = INT64_MAX / 1000000000 - 1;
  if (file.mtime_seconds > limit || file.mtime_seconds < -limit) return std::nullopt;
  return file.mtime_seconds * 1000000000 + static_cast<std::int64_t>(file.mtime_nanoseconds);
}

std::string path_text(const std::string& path) { return is_valid_utf8(path) ? path : replace_invalid_utf8(path); }

row_fields row_fields_of(const photo_result& result) {
  row_fields row;
  row.path_bytes = result.path;
  row.path = path_text(result.path);
  if (result.file) {
    row.size = static_cast<std::int64_t>(result.file->size);
    row.mtime = rfc3339_exact({result.file->mtime_seconds, result.file->mtime_nanoseconds});
    row.mtime_ns = mtime_ns(*result.file);
  }
  row.status = status_name(result.status);
  row.http_status = result.http_status;
  row.curl_code = result.curl_code;
  row.attempts = result.attempts;
  row.ms = result.ms;
  if (result.status != photo_status::ok) row.error = error_line(result.error);
  if (result.has_answer) {
    if (auto json = minify_json(result.answer)) {
      row.answer_kind = row_fields::answer_form::json;
      row.answer = std::move(*json);
    } else {
      // Reached only when the answer does not parse as JSON; it is then kept unchanged.
      row.answer_kind = is_valid_utf8(result.answer) ? row_fields::answer_form::text : row_fields::answer_form::bytes;
      row.answer = result.answer;
    }
  }
  // Zero means no end time was set, so the present moment stands in.
  row.at_unix_ms = result.at_unix_ms != 0 ? result.at_unix_ms : now_unix_ms();
  return row;
}

}  // namespace orv::batch
