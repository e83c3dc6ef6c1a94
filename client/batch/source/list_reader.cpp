#include "source/list_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::batch {

namespace {
constexpr std::size_t block_size = 65536;
}

void list_reader::start(int fd, char separator) {
  fd_ = fd;
  separator_ = separator;
  ended_ = fd < 0;
  block_.clear();
  begin_ = 0;
  pending_.clear();
}

bool list_reader::take_name(std::string& name) {
  while (begin_ < block_.size()) {
    const char* start = block_.data() + begin_;
    const void* end = std::memchr(start, separator_, block_.size() - begin_);
    if (end == nullptr) {
      pending_.append(start, block_.size() - begin_);
      begin_ = block_.size();
      return false;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - start);
    begin_ += length + 1;
    if (pending_.empty() && length == 0) continue;
    name = std::move(pending_);
    name.append(start, length);
    pending_.clear();
    return true;
  }
  return false;
}

list_reader::state list_reader::next(std::string& name) {
  for (;;) {
    if (take_name(name)) return state::name;
    if (ended_) {
      if (pending_.empty()) return state::ended;
      name = std::move(pending_);
      pending_.clear();
      return state::name;
    }
    // Asked first, so that a list typed on a terminal or fed by a pipe that
    // stays open never holds the run; the descriptor itself stays blocking,
    // as the user's terminal or pipe expects of it.
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 0);
    if (ready == 0) return state::waiting;
    if (ready < 0 && errno == EINTR) continue;
    block_.resize(block_size);
    begin_ = 0;
    const ssize_t n = ::read(fd_, block_.data(), block_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      block_.clear();
      continue;
    }
    block_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) ended_ = true;
  }
}

}  // namespace orv::batch
