// A row says what the result line says: the same mtime text, error text and
// answer form, whichever store writes it.

#include "store/row_fields.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <ostream>
#include <string>

#include "results/result_line.h"

namespace orv::batch {

namespace {

struct row_case {
  const char* name;
  photo_result result;
};

// Leaves has_answer false, so results straight from here expect no answer in the row. The file
// facts are always set, which the test relies on when it reads result.file.
photo_result from_file(std::int64_t seconds, std::uint32_t nanoseconds) {
  photo_result result;
  result.path = "cam/AB123CD.jpg";
  result.http_status = 200;
  result.attempts = 1;
  result.ms = 7;
  result.at_unix_ms = 1798165267123;
  result.file = file_facts{2048, seconds, nanoseconds};
  return result;
}

photo_result answered(std::string answer) {
  photo_result result = from_file(1798165200, 0);
  result.has_answer = true;
  result.answer = std::move(answer);
  return result;
}

photo_result failed(std::string error) {
  photo_result result = from_file(1798165200, 500000000);
  result.status = photo_status::transfer_error;
  result.curl_code = 28;
  result.error = std::move(error);
  return result;
}

void PrintTo(const row_case& c, std::ostream* out) { *out << c.name; }

class RowFields : public ::testing::TestWithParam<row_case> {};

// Gives "<absent>" for a field that is missing or no string. The test uses the same word for an
// empty optional in the row, so a field absent on both sides compares equal.
std::string text_field(simdjson::dom::element line, const char* name) {
  std::string_view value;
  if (line[name].get_string().get(value) != simdjson::SUCCESS) return "<absent>";
  return std::string(value);
}

// Builds the row and the line separately from one photo_result, then parses the line and compares
// field by field, so a change to only one of the two shows here.
TEST_P(RowFields, SayWhatTheResultLineSays) {
  const photo_result& result = GetParam().result;
  const row_fields row = row_fields_of(result);
  const std::string line = result_line(result);
  // The parsed element points into the parser's memory, so the parser has to live as long as the
  // element is read.
  simdjson::dom::parser parser;
  simdjson::dom::element parsed;
  ASSERT_EQ(parser.parse(line).get(parsed), simdjson::SUCCESS) << line;

  EXPECT_EQ(row.path_bytes, result.path);
  EXPECT_EQ(row.path, text_field(parsed, "path"));
  EXPECT_EQ(row.status, text_field(parsed, "status"));
  EXPECT_EQ(row.mtime.value_or("<absent>"), text_field(parsed, "mtime"));
  ASSERT_TRUE(row.mtime_ns.has_value());
  // For 1798165200 s and 123456789 ns this is 1798165200123456789, which fits a signed 64-bit
  // integer.
  EXPECT_EQ(*row.mtime_ns, result.file->mtime_seconds * 1000000000 + result.file->mtime_nanoseconds);
  EXPECT_EQ(row.error.value_or("<absent>"), text_field(parsed, "error"));
  switch (row.answer_kind) {
    case row_fields::answer_form::none:
      // The search text has no closing quote, so it finds answer, answer_text and answer_base64
      // alike.
      EXPECT_EQ(line.find("\"answer"), std::string::npos) << line;
      break;
    case row_fields::answer_form::json:
      // Searches the raw line, because the row must hold the same minified spelling and a parsed
      // value would no longer show it.
      EXPECT_NE(line.find("\"answer\":" + row.answer), std::string::npos) << line;
      break;
    case row_fields::answer_form::text:
      // Parsing undoes the JSON escapes, so an answer with a NUL inside is compared with all its
      // bytes.
      EXPECT_EQ(row.answer, text_field(parsed, "answer_text"));
      break;
    case row_fields::answer_form::bytes:
      // The row holds the bytes as they came, while the line can only carry them as base64; there
      // the field's presence is checked, not its content.
      EXPECT_EQ(row.answer, result.answer);
      EXPECT_NE(text_field(parsed, "answer_base64"), "<absent>") << line;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowFields,
    ::testing::Values(row_case{"whole_second", from_file(1798165200, 0)},
                      row_case{"milliseconds", from_file(1798165200, 123000000)},
                      row_case{"microseconds", from_file(1798165200, 123456000)},
                      row_case{"nanoseconds", from_file(1798165200, 123456789)},
                      row_case{"one_nanosecond", from_file(1798165200, 1)},
                      row_case{"json_answer", answered("{ \"results\" : [ {\"plate\": \"AB123CD\"} ] }")},
                      row_case{"text_answer", answered("upstream busy")},
                      row_case{"text_answer_with_nul", answered(std::string("a\0b", 3))},
                      row_case{"bytes_answer", answered("\xff\xd8\xff")},
                      row_case{"error_on_lines", failed("timed out\r\nafter 30 s\n")},
                      row_case{"error_not_utf8", failed("cannot open caf\xe9.jpg")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
