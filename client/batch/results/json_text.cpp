/*
 * Checks and compacts JSON text in one pass, and separately writes plain text as a JSON string.
 * minify_json hands the text to a minifier, whose loop copies each token to the output as it
 * checks it and drops the whitespace between. The first breach of the grammar makes every step
 * return false up to minify_json, which then discards the partial output.
 */
#include "results/json_text.h"

#include <cstddef>
#include <vector>

#include "orv/text.h"
#include "results/utf8.h"

namespace orv::batch {

namespace {

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads one JSON text while copying its tokens to `out`. Open containers are
// kept on an explicit stack rather than by recursion, so that a deeply nested
// answer cannot exhaust the call stack.
class minifier {
 public:
  minifier(std::string_view text, std::string& out) : text_(text), out_(out) {}

  // expect_value says whether a value or a comma or closer must come next. For [1, 2] the bracket
  // is pushed, 1 clears the flag, the comma sets it again, 2 clears it, the closing bracket pops
  // the stack, and the empty stack ends the loop.
  bool run() {
    bool expect_value = true;
    for (;;) {
      skip_whitespace();
      if (expect_value) {
        if (peek() == '{' || peek() == '[') {
          const char opener = take();
          skip_whitespace();
          // Only an empty container may close where a value is expected. In [1,] the closing
          // bracket after the comma goes to scalar() and is refused.
          if (peek() == closer_of(opener)) {
            take();
            expect_value = false;
          } else {
            open_.push_back(opener);
            if (opener == '{' && !member_name()) return false;
          }
        } else {
          if (!scalar()) return false;
          expect_value = false;
        }
      } else {
        if (open_.empty()) break;
        if (peek() == closer_of(open_.back())) {
          take();
          open_.pop_back();
        } else if (peek() == ',') {
          take();
          skip_whitespace();
          if (open_.back() == '{' && !member_name()) return false;
          expect_value = true;
        } else {
          return false;
        }
      }
    }
    // Anything left after the top value, as in "1 2", refuses the text.
    return pos_ == text_.size();
  }

 private:
  static char closer_of(char opener) { return opener == '{' ? '}' : ']'; }

  // A member's name and its colon, leaving the position at its value.
  bool member_name() {
    if (!string()) return false;
    skip_whitespace();
    if (peek() != ':') return false;
    take();
    return true;
  }

  bool scalar() {
    switch (peek()) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Also reached at the end of the text and for any stray character; number() refuses both.
        return number();
    }
  }

  bool literal(std::string_view word) {
    // What follows the word is not looked at here: in "truex" the x is refused by run().
    if (text_.substr(pos_, word.size()) != word) return false;
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  bool number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: for 01 the number ends after 0, and run() refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
    }
    out_.append(text_.substr(start, pos_ - start));
    return true;
  }

  bool string() {
    if (peek() != '"') return false;
    // start stays on the opening quote, so the token is copied with both its quotes.
    const std::size_t start = pos_++;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        out_.append(text_.substr(start, pos_ - start));
        return true;
      }
      // Raw control characters, line ends included, may stand in a JSON string only as escapes.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else {
        // Steps over a whole UTF-8 sequence at a time; a length of 0 refuses the text.
        const std::size_t length = utf8_sequence_length(text_.substr(pos_));
        if (length == 0) return false;
        pos_ += length;
      }
    }
    return false;
  }

  // The grammar allows any \uXXXX, lone surrogates included; they are kept
  // as written like every other escape.
  bool escape() {
    ++pos_;
    switch (peek()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return true;
      case 'u':
        ++pos_;
        // An escape cut short by the end of the text fails here too, since peek() then gives a
        // NUL, which is no hex digit.
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (!is_hex_digit(peek())) return false;
        }
        return true;
      default:
        return false;
    }
  }

  void skip_whitespace() {
    while (pos_ < text_.size() && is_json_whitespace(text_[pos_])) ++pos_;
  }
  // The NUL given at the end matches no token, so callers can test the next character without a
  // bounds check. A real NUL byte in the text is refused the same way.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // Has no bounds check: call it only after peek() has matched a character.
  char take() {
    out_ += text_[pos_];
    return text_[pos_++];
  }

  std::string_view text_;
  std::string& out_;
  std::size_t pos_ = 0;
  std::vector<char> open_;
};

}  // namespace

std::optional<std::string> minify_json(std::string_view text) {
  std::string out;
  // The output is never longer than the input, as tokens are copied unchanged and whitespace is
  // only dropped.
  out.reserve(text.size());
  if (!minifier(text, out).run()) return std::nullopt;
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control characters below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The prefix holds the first two of the four hex digits, and the byte gives the rest: 0x1f
        // ends in 001f.
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += orv::to_hex(byte, true);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orv::batch
