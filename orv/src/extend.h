#pragma once

// Growing a string a slice at a time for the Base64 encoder and decoder.
// Internal to the library.

#include <cstddef>
#include <string>

namespace orv {

// Grows `text` by `count` characters, zeros for now, and returns where they
// start. Defined in a source file of its own so that it is never inlined: in
// the slice loops `count` is a constant, and gcc at -O3 then turns the fill
// into `rep stosq`, whose start-up costs more than encoding the slice (the
// encoder measured 0.55 x EVP_EncodeBlock at -O3 against 0.45 at -O2). Out
// of line, the fill is a call to the C library's memset at every level.
char* extend(std::string& text, std::size_t count);

}  // namespace orv
