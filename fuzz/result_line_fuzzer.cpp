// A result line made of hostile parts (a path, an error, an answer of any
// bytes; file times and end times of any value) is one line of JSON that a
// reader gives back as it was meant: the path with every byte of no encoding
// made U+FFFD, and its exact bytes in path_base64 when that was needed; the
// error one line, its controls spaces; the answer in the first form that
// keeps it whole; every time readable as the moment it was. json_string on
// its own gives back any UTF-8 text.
#include <fuzzer/FuzzedDataProvider.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plain_base64.h"
#include "plain_utf8.h"
#include "property.h"
#include "results/json_text.h"
#include "results/result_line.h"
#include "results/rfc3339_time.h"

namespace {

using orv::batch::photo_result;

// The years RFC 3339 can write: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr std::int64_t first_writable_second = -62'167'219'200;
constexpr std::int64_t last_writable_second = 253'402'300'799;

// Works out the error text a reader should get, in three steps: bad bytes become U+FFFD, each
// control byte becomes one space, and spaces at the end are dropped. So "bad\r\n" turns into "bad"
// with two spaces and then "bad", while leading and inner spaces stay. An error made only of
// controls comes out empty.
std::string cleaned_error(std::string_view error) {
  std::string line = plain_utf8::replaced(error);
  for (char& c : line) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, compare
    // below 0x20 and be blanked, which would destroy every non-ASCII character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string read_string(simdjson::ondemand::value value, const char* property) {
  std::string_view text;
  require(value.get_string().get(text) == simdjson::SUCCESS, property);
  // The view points into the parser's own buffer, so the caller gets a copy that does not depend
  // on the parser.
  return std::string(text);
}

// A value's JSON exactly as the line holds it.
std::optional<std::string_view> written(simdjson::ondemand::value value) {
  // Asking for the type does not consume the value, so it can still be read as an object or array
  // below.
  simdjson::ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  std::string_view raw;
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS || object.raw_json().get(raw) != simdjson::SUCCESS) return std::nullopt;
  } else if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS || array.raw_json().get(raw) != simdjson::SUCCESS) return std::nullopt;
  } else {
    // A scalar's raw token runs up to the start of the next token, so any whitespace written after
    // it would show up here and fail the comparison with the minified answer.
    raw = value.raw_json_token();
  }
  return raw;
}

std::optional<orv::batch::unix_time> moment_of(std::string_view text) { return orv::batch::parse_rfc3339(text); }

// Checks json_string by a round trip: the text is first made valid UTF-8, then the literal is
// parsed as a whole document and must give the same bytes back.
void check_json_string(std::string_view text) {
  const std::string valid = plain_utf8::replaced(text);
  const std::string literal = orv::batch::json_string(valid);
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(literal);
  simdjson::ondemand::document document;
  std::string_view read;
  require(parser.iterate(padded).get(document) == simdjson::SUCCESS && document.get_string().get(read) == simdjson::SUCCESS,
          "json_string of UTF-8 is a JSON string");
  require(read == valid, "json_string gives the text back");
  // A raw newline inside the literal would split a result line in two.
  require(literal.find('\n') == std::string::npos, "json_string is one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Which input bytes feed which field depends on the order and kind of the draws below, so
  // changing them changes what a saved input means. The answer takes all that remains and has to
  // be drawn last.
  FuzzedDataProvider input(data, size);
  photo_result result;
  result.status = static_cast<orv::photo_status>(input.ConsumeIntegralInRange<int>(0, 6));
  result.http_status = input.ConsumeIntegral<long>();
  result.curl_code = input.ConsumeIntegral<int>();
  result.attempts = input.ConsumeIntegral<int>();
  result.ms = input.ConsumeIntegral<std::int64_t>();
  result.at_unix_ms = input.ConsumeIntegral<std::int64_t>();
  if (input.ConsumeBool()) {
    // The seconds may be any 64-bit value, so many of these times cannot be written as RFC 3339;
    // the nanoseconds stay below one second.
    result.file = orv::batch::file_facts{input.ConsumeIntegral<std::uint64_t>(), input.ConsumeIntegral<std::int64_t>(),
                                         input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999)};
  }
  result.has_answer = input.ConsumeBool();
  const bool same_content = input.ConsumeBool();
  result.path = input.ConsumeRandomLengthString(512);
  result.error = input.ConsumeRandomLengthString(512);
  if (same_content) result.same_content_as = input.ConsumeRandomLengthString(512);
  result.answer = input.ConsumeRemainingBytesAsString();
  check_json_string(result.path);

  const std::string line = orv::batch::result_line(result);
  // The first newline must also be the last byte; three bytes is the length of an empty object and
  // its newline.
  require(line.size() >= 3 && line.back() == '\n' && line.find('\n') == line.size() - 1, "a result is one line");
  require(plain_utf8::valid(line), "a result line is UTF-8");

  // The fields a reader meets, in the order written, each once.
  std::vector<std::string> expected = {"path"};
  const bool path_is_text = plain_utf8::valid(result.path);
  if (!path_is_text) expected.push_back("path_base64");
  // A time outside the writable years drops only mtime: a file at second -62167219201 still has
  // its size in the line.
  const bool mtime_writable = result.file && result.file->mtime_seconds >= first_writable_second &&
                              result.file->mtime_seconds <= last_writable_second;
  if (result.file) expected.push_back("size");
  if (mtime_writable) expected.push_back("mtime");
  for (const char* name : {"status", "http_status", "curl_code", "attempts", "ms", "at"}) expected.push_back(name);
  // The status alone decides: a failed photo has an error field even when the text is empty, and
  // an ok one has none even when the text is filled.
  if (result.status != orv::photo_status::ok) expected.push_back("error");
  const std::optional<std::string> minified = orv::batch::minify_json(result.answer);
  if (result.has_answer) {
    // For example, {"a": 1} is expected under answer as {"a":1}, plain words that are not JSON
    // under answer_text, and a lone byte 0xff under answer_base64. An empty answer is no JSON but
    // is valid UTF-8, so it goes under answer_text.
    expected.push_back(minified ? "answer" : plain_utf8::valid(result.answer) ? "answer_text" : "answer_base64");
  }
  if (result.same_content_as) expected.push_back("same_content_as");

  simdjson::ondemand::parser parser;
  // simdjson reads in blocks beyond the end of the text and so needs this padded copy. The parser
  // and the copy must outlive the document, object and values, which are read from them lazily.
  const simdjson::padded_string padded(std::string_view(line).substr(0, line.size() - 1));
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  require(parser.iterate(padded).get(document) == simdjson::SUCCESS && document.get_object().get(object) == simdjson::SUCCESS,
          "a result line is a JSON object");
  std::size_t index = 0;
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    require(field.unescaped_key().get(key) == simdjson::SUCCESS && field.value().get(value) == simdjson::SUCCESS,
            "a field reads");
    // Because the key must match the expected one, the branches below can dereference result.file,
    // minified and same_content_as without testing them: those keys are expected only when the
    // value is there.
    require(index < expected.size() && key == expected[index], "the fields are the expected ones, in order");
    ++index;
    if (key == "path") {
      require(read_string(value, "path is a string") == plain_utf8::replaced(result.path),
              "path gives the path back, each byte of no encoding U+FFFD");
    } else if (key == "path_base64") {
      require(orv_test::plain_base64_decode(read_string(value, "path_base64 is a string")) == result.path,
              "path_base64 gives the path's exact bytes back");
    } else if (key == "size") {
      // Read as unsigned, since a size above the largest signed 64-bit number can be drawn.
      std::uint64_t read = 0;
      require(value.get_uint64().get(read) == simdjson::SUCCESS && read == result.file->size, "size is the file's");
    } else if (key == "mtime") {
      const auto moment = moment_of(read_string(value, "mtime is a string"));
      require(moment && moment->seconds == result.file->mtime_seconds &&
                  moment->nanoseconds == result.file->mtime_nanoseconds,
              "mtime reads back as the file's time, to the nanosecond");
    } else if (key == "status") {
      require(read_string(value, "status is a string") == orv::status_name(result.status), "status is the result's");
    } else if (key == "http_status" || key == "curl_code" || key == "attempts" || key == "ms") {
      std::int64_t read = 0;
      const std::int64_t wanted = key == "http_status" ? static_cast<std::int64_t>(result.http_status)
                                  : key == "curl_code" ? result.curl_code
                                  : key == "attempts"  ? result.attempts
                                                       : result.ms;
      require(value.get_int64().get(read) == simdjson::SUCCESS && read == wanted, "a count is the result's");
    } else if (key == "at") {
      const std::string at = read_string(value, "at is a string");
      const auto moment = moment_of(at);
      if (at.empty()) {
        // The 999 keeps the whole last second writable: 253402300799999 ms still needs a time, and
        // one millisecond more may be left empty.
        require(result.at_unix_ms < first_writable_second * 1000 || result.at_unix_ms > last_writable_second * 1000 + 999,
                "at is left empty only for a moment RFC 3339 cannot write");
      } else {
        // Nanoseconds count forward from the second, also before 1970: -1 ms is second -1 with
        // 999000000 ns, and -1000 + 999 gives -1 again. Any digits finer than a millisecond must
        // be zero.
        require(moment && moment->seconds * 1000 + moment->nanoseconds / 1'000'000 == result.at_unix_ms &&
                    moment->nanoseconds % 1'000'000 == 0,
                "at reads back as the moment the photo ended");
      }
    } else if (key == "error") {
      require(read_string(value, "error is a string") == cleaned_error(result.error),
              "error is the error made one line and UTF-8");
    } else if (key == "answer") {
      const std::optional<std::string_view> raw = written(value);
      // Bytes are compared, not values, so writing 1.0 as 1 or changing the order of keys would
      // fail here.
      require(raw && *raw == *minified, "answer is the answer's JSON without the whitespace between tokens");
    } else if (key == "answer_text") {
      require(read_string(value, "answer_text is a string") == result.answer, "answer_text is the answer whole");
    } else if (key == "answer_base64") {
      require(orv_test::plain_base64_decode(read_string(value, "answer_base64 is a string")) == result.answer,
              "answer_base64 gives the answer's bytes back");
    } else if (key == "same_content_as") {
      require(read_string(value, "same_content_as is a string") == plain_utf8::replaced(*result.same_content_as),
              "same_content_as names the other path");
    }
  }
  // The loop only catches a wrong or extra field; a line that stops early is caught here.
  require(index == expected.size(), "no field is missing");
  return 0;
}
