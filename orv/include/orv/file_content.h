#pragma once

#include <istream>
#include <sstream>
#include <string>

namespace orv {

// Reads the whole file `filename` as bytes (no newline translation) into
// `*out`, replacing what it held. Returns 0 on success. Returns -1, leaving
// `*out` untouched, when the file cannot be opened, is not a regular file, or
// cannot be read whole; errno then holds the cause (EACCES, ENOENT, ...), and
// EINVAL for a directory, device or FIFO, which is refused at once: a FIFO
// without a writer is never waited on.
int get_file_content(const char* filename, std::string* out);

// Copies everything from the stream buffer's current position to its end into
// `out`, replacing its content, and returns `in`. It reads through the buffer,
// so the stream's own state flags stay as they were; a read error ends the copy
// like the end of the stream does.
template <class CharT, class Traits, class Allocator>
std::basic_istream<CharT, Traits>& getall(std::basic_istream<CharT, Traits>& in,
                                          std::basic_string<CharT, Traits, Allocator>& out) {
  std::basic_ostringstream<CharT, Traits, Allocator> copy;
  copy << in.rdbuf();
  out = std::move(copy).str();
  return in;
}

}  // namespace orv
