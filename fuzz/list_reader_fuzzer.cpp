// The list of photos on standard input, arriving in pieces of any size at
// any moment, separated by line ends or by NUL: the names read are exactly
// the input split at its separators, empty names left out, a last name
// without a separator taken once the input ends; and the reader never
// waits while there is nothing to read.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "property.h"
#include "source/list_reader.h"

namespace {

std::vector<std::string> plain_split(const std::string& text, char separator) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : text) {
    if (c != separator) {
      name += c;
    } else if (!name.empty()) {
      names.push_back(name);
      name.clear();
    }
  }
  if (!name.empty()) names.push_back(name);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const char separator = input.ConsumeBool() ? '\0' : '\n';
  int pipe_ends[2];
  require(::pipe2(pipe_ends, O_CLOEXEC) == 0, "a pipe is made");
  orv::batch::list_reader reader;
  reader.start(pipe_ends[0], separator);
  std::string sent;
  std::vector<std::string> names;
  std::string name;
  // Pieces written one at a time, each read as far as it goes before the next.
  while (input.remaining_bytes() > 0) {
    const std::string piece = input.ConsumeRandomLengthString(64);
    require(::write(pipe_ends[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()),
            "the piece is written");
    sent += piece;
    for (;;) {
      const auto state = reader.next(name);
      require(state != orv::batch::list_reader::state::ended, "an open input has not ended");
      if (state == orv::batch::list_reader::state::waiting) break;
      names.push_back(name);
    }
    // Everything a separator has closed is read by now.
    const std::size_t closed = sent.rfind(separator);
    const std::vector<std::string> whole =
        closed == std::string::npos ? std::vector<std::string>() : plain_split(sent.substr(0, closed + 1), separator);
    require(names == whole, "every name whose separator came is read, and no other");
  }
  ::close(pipe_ends[1]);
  for (;;) {
    const auto state = reader.next(name);
    require(state != orv::batch::list_reader::state::waiting, "a closed input does not wait");
    if (state == orv::batch::list_reader::state::ended) break;
    names.push_back(name);
  }
  ::close(pipe_ends[0]);
  require(names == plain_split(sent, separator), "the names are the input split at its separators");
  return 0;
}
