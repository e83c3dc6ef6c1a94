#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base64_encode_path.h"
#include "orv/base64.h"
#include "plain_base64.h"
#include "property.h"

namespace {

using orv_test::base64_alphabet;
using orv_test::plain_base64_decode;
using orv_test::plain_base64_encode;

void check_decode_of_any_text(const std::string& text) {
  const std::string bytes = orv::base64_decode(text);
  require(bytes.size() * 4 <= text.size() * 3, "decoded length is at most 3/4 of the text's length");
  require(bytes == plain_base64_decode(text), "decoder agrees with the plain decoder");
}

// Encodes straight from libFuzzer's buffer, which holds exactly the input: a
// read past its end is a fault under AddressSanitizer.
void check_encode(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = orv::base64_encode(data, static_cast<std::uint32_t>(size));
  require(text.size() == 4 * ((bytes.size() + 2) / 3), "encoded length is 4 * ceil(n / 3)");

  const std::size_t padding = (3 - bytes.size() % 3) % 3;
  const std::size_t first_pad = text.find('=');
  require(first_pad == (padding == 0 ? std::string::npos : text.size() - padding),
          "\"=\" stands only at the end, once per missing byte");
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    require(base64_alphabet.find(text[i]) != std::string_view::npos, "encoded text holds only the alphabet before padding");
  for (std::size_t i = text.size() - padding; i < text.size(); ++i) require(text[i] == '=', "padding is all \"=\"");

  require(text == plain_base64_encode(bytes), "encoder agrees with the plain encoder");
  require(orv::base64_decode(text) == bytes, "decode(encode(x)) == x");
}

// Every path this processor runs writes the portable path's text byte for
// byte, by both functions. The caller's buffer is a heap block of exactly the
// text's size, so a store past its end is a fault, as a load past the input's
// end is.
void check_every_path(const std::uint8_t* data, std::size_t size) {
  const std::string portable = orv::base64_encode_by(orv::EncodePath::portable, data, static_cast<std::uint32_t>(size));
  for (const orv::EncodePath path : {orv::EncodePath::portable, orv::EncodePath::ssse3, orv::EncodePath::avx2}) {
    if (!orv::processor_runs(path)) continue;
    require(orv::base64_encode_by(path, data, static_cast<std::uint32_t>(size)) == portable,
            "every path encodes as the portable one");
    const auto out = std::make_unique<char[]>(portable.size());
    const std::size_t written = orv::base64_encode_to_by(path, data, size, out.get());
    require(written == portable.size() && std::string_view(out.get(), written) == portable,
            "every path writes the portable text into the caller's buffer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_decode_of_any_text(input);
  check_encode(data, size);
  check_every_path(data, size);
  return 0;
}
