/*
 * Hides an access token in an answer body, also where the answer writes it in another encoding.
 * The answer is decoded into bytes that remember their place in the original; pieces of the token
 * are looked up in the decoded text, and the matches are marked on the original bytes. The output
 * is then copied from the original, so text outside the matches keeps its own escapes, and a last
 * pass redacts the token as sent.
 */
#include "token/quoted_token.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "support/redaction.h"
#include "token/token_text.h"

namespace orv::detail {
namespace {

// One byte as the service meant it, and the bytes of the answer that wrote it.
struct decoded_byte {
  char byte;
  // The range is half-open: in "a%2Fb" the slash has from 1 and to 4.
  std::size_t from;
  std::size_t to;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives -1 when the text ends too soon or a character is no hex digit, so callers can tell a
// broken escape from the value 0.
int hex_number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// A form decoder reads '+' as a space: both stand for the token's '+'.
char folded(char c) { return c == ' ' ? '+' : c; }

// Undoes one layer of escaping only: "%252F" becomes "%2F". A broken escape stands for its own
// bytes, one at a time.
std::vector<decoded_byte> decoded(std::string_view answer) {
  std::vector<decoded_byte> bytes;
  bytes.reserve(answer.size());
  for (std::size_t i = 0; i < answer.size();) {
    const char c = answer[i];
    std::size_t length = 1;
    char meant = c;
    if (c == '%' && hex_number(answer, i + 1, 2) >= 0) {
      meant = static_cast<char>(hex_number(answer, i + 1, 2));
      length = 3;
    } else if (c == '\\' && i + 1 < answer.size()) {
      const char next = answer[i + 1];
      if (next == '/' || next == '"' || next == '\\') {
        meant = next;
        length = 2;
      } else if (const int unit = next == 'u' ? hex_number(answer, i + 2, 4) : -1; unit >= 0 && unit < 0x80) {
        meant = static_cast<char>(unit);
        length = 6;
      }
    }
    bytes.push_back({folded(meant), i, i + length});
    i += length;
  }
  return bytes;
}

}  // namespace

std::string without_quoted_token(std::string_view answer, std::string_view token) {
  if (token.empty() || answer.empty()) return std::string(answer);
  std::string wanted(token);
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), folded);
  // A token shorter than the shortest hidden piece is searched for as a whole.
  const std::size_t piece = std::min(wanted.size(), shortest_hidden_piece);
  std::unordered_set<std::string_view> pieces;
  // The views point into `wanted`, which must not change while `pieces` is in use. With a piece of
  // 3, "abcde" gives abc, bcd and cde.
  for (std::size_t at = 0; at + piece <= wanted.size(); ++at) pieces.insert(std::string_view(wanted).substr(at, piece));

  const std::vector<decoded_byte> bytes = decoded(answer);
  std::string meant;
  meant.reserve(bytes.size());
  for (const decoded_byte& b : bytes) meant += b.byte;
  std::vector<bool> hidden(answer.size(), false);
  for (std::size_t at = 0; at + piece <= meant.size(); ++at) {
    if (pieces.count(std::string_view(meant).substr(at, piece)) == 0) continue;
    // Marks from the start of the first escape to the end of the last, so no half escape is left.
    // Overlapping matches merge into one stretch.
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(bytes[at].from),
              hidden.begin() + static_cast<std::ptrdiff_t>(bytes[at + piece - 1].to), true);
  }
  std::string shown;
  shown.reserve(answer.size());
  for (std::size_t at = 0; at < answer.size();) {
    if (!hidden[at]) {
      shown += answer[at++];
      continue;
    }
    shown += concealed;
    while (at < answer.size() && hidden[at]) ++at;
  }
  // As sent, also a token whose own bytes look like an escape, and the
  // start of it after the query key, however short.
  return token_redaction(token).apply(shown);
}

}  // namespace orv::detail
