/*
 * Renders a photo's result as CSV, building the columns shared by its rows once and putting each
 * read's plate columns between them. The column order is written out both in csv_header and in
 * csv_rows, so a change to one needs the same change in the other.
 */
#include "results/csv_rows.h"

#include "results/result_line.h"
#include "results/rfc3339_time.h"
#include "results/utf8.h"

namespace orv::batch {

std::string csv_header() { return "at,camera,path,status,http_status,plate,normalized,watch_label,event,error\r\n"; }

std::string csv_field(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  if (valid.find_first_of(",\"\r\n") == std::string::npos) return valid;
  std::string quoted = "\"";
  for (const char c : valid) {
    // A quote is written twice: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string csv_rows(const photo_result& result) {
  std::string start = csv_field(rfc3339_utc_ms(result.at_unix_ms)) + ",";
  start += csv_field(result.camera.value_or("")) + ",";
  start += csv_field(result.path) + ",";
  start += csv_field(status_name(result.status)) + ",";
  start += std::to_string(result.http_status) + ",";
  const std::string error = result.status != photo_status::ok ? error_line(result.error) : "";
  // Events are not decided yet: the column is there for readers that
  // expect it, and stays empty.
  const std::string end = "," + csv_field(error) + "\r\n";
  // start already ends in a comma, so the four commas close four empty columns, plate to event,
  // and the comma that leads end is dropped.
  if (!result.reads || result.reads->empty()) return start + ",,,," + end.substr(1);
  std::string rows;
  for (const auto& decided : *result.reads) {
    rows += start + csv_field(decided.read.plate) + "," + csv_field(decided.read.normalized) + ",";
    rows += csv_field(decided.watch ? decided.watch->label : "") + ",";
    rows += end;
  }
  return rows;
}

}  // namespace orv::batch
