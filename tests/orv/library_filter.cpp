// Reads lines "<operation> <input as hex>" from standard input and answers
// each with one line, the result as hex, so that matches_python.py can hold
// the library against Python's own implementations. Operations:
// url_encode_slash_encoded, url_encode_slash_kept, base64_encode and
// base64_decode.
#include <cstdint>
#include <iostream>
#include <string>

#include "orv/base64.h"
#include "orv/text.h"
#include "orv/url.h"

namespace {

// Takes digits of either case; -1 marks any other character, which callers must test before doing
// arithmetic with the result.
int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The even length checked first keeps hex[i + 1] inside the text. "6f" gives 6 * 16 + 15 = 111,
// the letter "o". After a bad digit, bytes holds only the pairs before it, so it is usable only
// when true is returned.
bool decode_hex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

std::string encode_hex(const std::string& bytes) {
  std::string hex;
  for (const char c : bytes) hex += orv::to_hex(static_cast<std::uint8_t>(c), true);
  return hex;
}

// Returns false for an unknown operation and leaves result as it was.
bool apply(const std::string& operation, const std::string& input, std::string& result) {
  if (operation == "url_encode_slash_encoded") {
    result = orv::url_encode(input, true);
  } else if (operation == "url_encode_slash_kept") {
    result = orv::url_encode(input, false);
  } else if (operation == "base64_encode") {
    result = orv::base64_encode(reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<std::uint32_t>(input.size()));
  } else if (operation == "base64_decode") {
    result = orv::base64_decode(input);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  std::string line;
  std::string input;
  std::string result;
  while (std::getline(std::cin, line)) {
    // The space is required even for empty input: "base64_encode " is answered with an empty line,
    // while the bare name ends the program with status 2.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !decode_hex(line.substr(space + 1), input) ||
        !apply(line.substr(0, space), input, result)) {
      std::cerr << "malformed input line\n";
      return 2;
    }
    std::cout << encode_hex(result) << '\n';
  }
  // Flushing here makes a failed write show up in the exit status.
  return std::cout.flush() ? 0 : 1;
}
