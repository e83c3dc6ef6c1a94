#pragma once

#include <string>
#include <string_view>

#include "results/photo_result.h"

namespace orv::batch {

// --format csv: the results as RFC 4180 CSV (CRLF line ends, a field quoted
// when it holds a comma, a quote or a line end, quotes doubled), one row per
// read and one row with empty plate columns for a photo without reads. Text
// that is not UTF-8 has U+FFFD for each foreign byte, as in the lines.
// Cells are data, never formulas: a name that starts with "=" stays as it
// is, so a spreadsheet should import the file as text.

// The header row: at,camera,path,status,http_status,plate,normalized,watch_label,event,error
std::string csv_header();

// The rows of one photo.
std::string csv_rows(const photo_result& result);

// One field as RFC 4180 writes it.
std::string csv_field(std::string_view text);

}  // namespace orv::batch
