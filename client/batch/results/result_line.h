#pragma once

#include <string>
#include <string_view>

#include "results/photo_result.h"

namespace orv::batch {

// The result as one JSON object on one line, line end included, with the
// fields path, path_base64 (only when the path is not UTF-8), size and
// mtime (for a photo read from a file), status, http_status, curl_code,
// attempts, ms, at (when it ended, UTC), error (not for ok) and then the
// answer in the first form that keeps it whole: "answer" when it is JSON
// (whitespace between tokens removed, tokens byte for byte), "answer_text"
// when it is UTF-8, "answer_base64" otherwise; last, with --camera or
// --plate, "camera", and with --plate "reads" (see reads_json).
std::string result_line(const photo_result& result);

// An error text as the line shows it: one line of UTF-8, no trailing spaces.
std::string error_line(const std::string& text);

}  // namespace orv::batch
