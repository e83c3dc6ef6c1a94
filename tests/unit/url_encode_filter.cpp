// Reads lines "<encode_slash 0|1> <input as hex>" from standard input and
// writes url_encode of each input on its own line. The output needs no
// framing: encoded text never holds a line end.
#include <iostream>
#include <string>

#include "orv/url.h"

namespace {

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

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

}  // namespace

int main() {
  std::string line;
  std::string bytes;
  while (std::getline(std::cin, line)) {
    if (line.size() < 2 || (line[0] != '0' && line[0] != '1') || line[1] != ' ' ||
        !decode_hex(line.substr(2), bytes)) {
      std::cerr << "malformed input line\n";
      return 2;
    }
    std::cout << orv::url_encode(bytes, line[0] == '1') << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}
