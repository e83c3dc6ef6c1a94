/*
 * Checks the exact text result_line writes for a photo_result. Small builder functions make the
 * results, most by taking answered() or timed_out() and changing the fields a case is about. The
 * table pairs each result with the whole line expected for it, and one parameterized test compares
 * the two byte for byte. Because whole lines are compared, a field that moves, goes missing or
 * changes its number format shows up as a failure.
 */
#include "results/result_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orv::batch {

namespace {

// Leaves status at its default, which the expected lines show as "ok". The fixed values come back
// in those lines, so changing one here means changing it there too.
photo_result answered(std::string answer) {
  photo_result result;
  result.path = "cam/A12345.jpg";
  result.http_status = 200;
  result.attempts = 1;
  result.ms = 42;
  // Milliseconds since 1970: the 1798165267 whole seconds give 2026-12-25T02:21:07 and the
  // remaining 123 the fraction.
  result.at_unix_ms = 1798165267123;
  result.has_answer = true;
  result.answer = std::move(answer);
  return result;
}

struct line_case {
  const char* name;
  photo_result result;
  const char* line;
};

// Leaves http_status, attempts and ms alone, and the expected line still writes them, as 0.
// has_answer stays false, so no answer field follows the error.
photo_result failed_file() {
  photo_result result;
  result.path = "cam/missing.jpg";
  result.status = photo_status::file_error;
  result.error = "cannot open the photo: No such file or directory";
  result.at_unix_ms = 1798165267123;
  return result;
}

photo_result odd_path() {
  photo_result result = answered(R"({"ok":true})");
  // e9 opens a three-byte UTF-8 sequence that the dot cannot continue, so the path text gets one
  // replacement character (ef bf bd), and the exact bytes go into path_base64.
  result.path = "cam/caf\xe9.jpg";
  return result;
}

photo_result path_cut_short_before_a_foreign_byte() {
  photo_result result = answered(R"({"ok":true})");
  // e8 bd is a good start of a three-byte sequence and ff occurs nowhere in UTF-8. The case tells
  // one mark for each byte apart from one mark for the whole cut sequence.
  result.path = "cam/\xe8\xbd\xff.jpg";
  return result;
}

// Keeps has_answer true although the transfer failed, so the part that arrived is still written.
// It is not complete JSON and is therefore expected as answer_text.
photo_result cut_off() {
  photo_result result = answered("{\"plate\":\"A1");
  result.status = photo_status::transfer_error;
  result.curl_code = 18;
  result.attempts = 4;
  // The lone line feed becomes one space, the carriage return and line feed become two, and the
  // line feed at the end is dropped.
  result.error = "Transferred a partial file:\nend of response\r\nwith 3 bytes missing\n";
  return result;
}

// The body is empty but has_answer stays true, which must give "answer_text":"" and not a line
// without an answer field.
photo_result unavailable_without_body() {
  photo_result result = answered("");
  result.status = photo_status::http_error;
  result.http_status = 503;
  result.error = "the service answered with HTTP status 503";
  return result;
}

photo_result timed_out() {
  photo_result result;
  result.path = "cam/slow.png";
  result.status = photo_status::transfer_error;
  result.curl_code = 28;
  result.attempts = 1;
  result.ms = 60001;
  // The last three digits are 005: the fraction must keep its leading zeros and read .005, not .5.
  result.at_unix_ms = 1798165267005;
  result.error = "Timeout was reached";
  return result;
}

// A system's words with a tab, a terminal escape and a byte of no encoding.
photo_result refused_in_odd_words() {
  photo_result result = timed_out();
  result.curl_code = 7;
  // The tab and the escape each turn into a space. With the space already before the escape,
  // "refused" is followed by two. The ff becomes a replacement character and the line end goes.
  result.error = "connect to\t127.0.0.1 refused \x1b[1mnow\xff\r\n";
  return result;
}

photo_result from_file(file_facts facts) {
  photo_result result = answered(R"({"plate":"A12345"})");
  result.file = facts;
  return result;
}

// Each expected line lacks its final newline, which the test adds. Pieces with \x escapes are
// ordinary literals, since a raw one would keep the backslashes. The minified answer keeps 1e2 as
// it was spelled, and the binary one gives its length, 9, because its last byte is a NUL.
const line_case line_cases[] = {
    // The modification time at the precision the file system gave it.
    {"file_facts_nanoseconds", from_file({104857600, 1798165200, 987654321}),
     R"({"path":"cam/A12345.jpg","size":104857600,"mtime":"2026-12-25T02:20:00.987654321Z","status":"ok",)"
     R"("http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer":{"plate":"A12345"}})"},
    {"file_facts_whole_seconds", from_file({0, 1798165200, 0}),
     R"({"path":"cam/A12345.jpg","size":0,"mtime":"2026-12-25T02:20:00Z","status":"ok",)"
     R"("http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer":{"plate":"A12345"}})"},
    // A time no RFC 3339 text holds leaves the size alone, never a record
    // a later run matches by path.
    {"file_mtime_past_9999", from_file({7, 253402300800, 0}),
     R"({"path":"cam/A12345.jpg","size":7,"status":"ok",)"
     R"("http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer":{"plate":"A12345"}})"},
    {"json_answer_minified", answered("{\n  \"plate\" : \"A12345\",\n  \"score\" : 1e2\n}\n"),
     R"({"path":"cam/A12345.jpg","status":"ok","http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer":{"plate":"A12345","score":1e2}})"},
    {"text_answer", answered("upstream said no\n"),
     R"({"path":"cam/A12345.jpg","status":"ok","http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer_text":"upstream said no\n"})"},
    {"binary_answer", answered(std::string("\x89PNG\r\n\x1a\n\0", 9)),
     R"({"path":"cam/A12345.jpg","status":"ok","http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("answer_base64":"iVBORw0KGgoA"})"},
    {"empty_answer_is_empty_text", unavailable_without_body(),
     R"({"path":"cam/A12345.jpg","status":"http_error","http_status":503,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("error":"the service answered with HTTP status 503","answer_text":""})"},
    {"no_answer_field_without_answer", failed_file(),
     R"({"path":"cam/missing.jpg","status":"file_error","http_status":0,"curl_code":0,"attempts":0,"ms":0,"at":"2026-12-25T02:21:07.123Z",)"
     R"("error":"cannot open the photo: No such file or directory"})"},
    {"no_answer_field_when_nothing_arrived", timed_out(),
     R"({"path":"cam/slow.png","status":"transfer_error","http_status":0,"curl_code":28,"attempts":1,"ms":60001,"at":"2026-12-25T02:21:07.005Z",)"
     R"("error":"Timeout was reached"})"},
    {"path_not_utf8", odd_path(),
     "{\"path\":\"cam/caf\xef\xbf\xbd.jpg\",\"path_base64\":\"Y2FtL2NhZukuanBn\",\"status\":\"ok\","
     R"("http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z","answer":{"ok":true}})"},
    // A sequence its third byte cannot continue: each byte is replaced on its
    // own, and path_base64 keeps all three.
    {"path_cut_short_before_a_foreign_byte", path_cut_short_before_a_foreign_byte(),
     "{\"path\":\"cam/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.jpg\",\"path_base64\":\"Y2FtL+i9/y5qcGc=\",\"status\":\"ok\","
     R"("http_status":200,"curl_code":0,"attempts":1,"ms":42,"at":"2026-12-25T02:21:07.123Z","answer":{"ok":true}})"},
    {"error_controls_become_spaces_bad_bytes_replaced", refused_in_odd_words(),
     R"({"path":"cam/slow.png","status":"transfer_error","http_status":0,"curl_code":7,"attempts":1,"ms":60001,"at":"2026-12-25T02:21:07.005Z",)"
     "\"error\":\"connect to 127.0.0.1 refused  [1mnow\xef\xbf\xbd\"}"},
    {"error_on_one_line_answer_cut_off", cut_off(),
     R"({"path":"cam/A12345.jpg","status":"transfer_error","http_status":200,"curl_code":18,"attempts":4,"ms":42,"at":"2026-12-25T02:21:07.123Z",)"
     R"("error":"Transferred a partial file: end of response  with 3 bytes missing",)"
     R"("answer_text":"{\"plate\":\"A1"})"},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const line_case& c, std::ostream* out) { *out << c.name; }

class ResultLine : public testing::TestWithParam<line_case> {};

TEST_P(ResultLine, WritesTheFieldsInOrderOnOneLine) {
  EXPECT_EQ(result_line(GetParam().result), std::string(GetParam().line) + "\n");
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ResultLine, testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
