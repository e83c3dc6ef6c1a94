#include "engine/photo_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/long_path.h"
#include "orv/base64.h"

namespace orv::detail {

namespace {

// A multiple of 3, so that the slices' texts, joined, are the text of the
// whole file. Small enough that a slice, its text and libcurl's copy stay in
// the processor's cache: slices of 192 KiB made one 48 MiB photo take 1.1 to
// 1.2 times as long to send.
constexpr std::size_t slice_bytes = 3 * 16 * 1024;

std::string describe_errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

photo_body::photo_body(photo_body&& other) noexcept { *this = std::move(other); }

photo_body& photo_body::operator=(photo_body&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owns_fd_ = std::exchange(other.owns_fd_, false);
    memory_ = std::exchange(other.memory_, nullptr);
    file_size_ = other.file_size_;
    encoded_size_ = other.encoded_size_;
    next_file_offset_ = other.next_file_offset_;
    slice_ = std::move(other.slice_);
    encoded_ = std::move(other.encoded_);
    encoded_taken_ = other.encoded_taken_;
    position_ = other.position_;
    problem_ = std::move(other.problem_);
  }
  return *this;
}

photo_body::~photo_body() { close(); }

bool photo_body::open(const std::string& path, std::string& problem) {
  close();
  // Opened without waiting and judged by what was opened: a FIFO would
  // otherwise hold the run until some writer came, and with the signals
  // taken over not even SIGTERM would end it.
  fd_ = open_long_path(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ == -1) {
    problem = describe_errno("cannot open the photo");
    return false;
  }
  owns_fd_ = true;
  return take_size(problem);
}

bool photo_body::open_at(int directory_fd, const std::string& name, bool follow_link, std::string& problem) {
  close();
  fd_ = ::openat(directory_fd, name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW));
  if (fd_ == -1) {
    problem = errno == ELOOP && !follow_link ? "is a symbolic link, which is not followed here"
                                             : describe_errno("cannot open the photo");
    return false;
  }
  owns_fd_ = true;
  return take_size(problem);
}

bool photo_body::open_descriptor(int fd, std::string& problem) {
  close();
  fd_ = fd;
  return take_size(problem);
}

bool photo_body::take_size(std::string& problem) {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) {
    problem = describe_errno("cannot read the photo's size");
    close();
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    problem = S_ISDIR(status.st_mode) ? "is a directory" : "is not a regular file";
    close();
    return false;
  }
  start_text(static_cast<std::uint64_t>(status.st_size));
  return true;
}

bool photo_body::open_bytes(std::string_view bytes) {
  close();
  // Any address will do for an empty photo: nothing is ever read from it.
  static const unsigned char nothing = 0;
  memory_ = bytes.empty() ? &nothing : reinterpret_cast<const unsigned char*>(bytes.data());
  start_text(bytes.size());
  return true;
}

void photo_body::start_text(std::uint64_t photo_size) {
  file_size_ = photo_size;
  encoded_size_ = (file_size_ + 2) / 3 * 4;
  next_file_offset_ = 0;
  encoded_.clear();
  encoded_taken_ = 0;
  position_ = 0;
  problem_.clear();
}

void photo_body::close() {
  if (fd_ != -1 && owns_fd_) ::close(fd_);
  fd_ = -1;
  owns_fd_ = false;
  memory_ = nullptr;
  // The buffers go with the file: a photo waiting for its next attempt holds
  // no memory for its body.
  std::vector<unsigned char>().swap(slice_);
  std::string().swap(encoded_);
  encoded_taken_ = 0;
}

const unsigned char* photo_body::fail(const std::string& problem) {
  problem_ = problem;
  return nullptr;
}

const unsigned char* photo_body::read_slice(std::size_t wanted) {
  if (memory_ != nullptr) {
    const unsigned char* slice = memory_ + next_file_offset_;
    next_file_offset_ += wanted;
    return slice;
  }
  // The last slice asks for one byte more: a photo that grew would otherwise
  // go out cut at its old size.
  const bool last = next_file_offset_ + wanted == file_size_;
  const std::size_t asked = wanted + (last ? 1 : 0);
  if (slice_.size() < asked) slice_.resize(std::max(asked, std::min<std::size_t>(slice_bytes + 1, file_size_ + 1)));
  std::size_t got = 0;
  while (got < asked) {
    const ssize_t n = ::pread(fd_, slice_.data() + got, asked - got, static_cast<off_t>(next_file_offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(describe_errno("cannot read the photo"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A regular file reads short only at its end: asking again would cost
    // a call that reads nothing.
    if (got >= wanted && got < asked) break;
  }
  if (got < wanted) return fail("the photo became shorter while it was sent");
  if (got > wanted) return fail("the photo became longer while it was sent");
  next_file_offset_ += wanted;
  return slice_.data();
}

bool photo_body::encode_next_slice() {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(slice_bytes, file_size_ - next_file_offset_));
  const unsigned char* slice = read_slice(wanted);
  if (slice == nullptr) return false;
  encoded_ = orv::base64_encode(slice, static_cast<std::uint32_t>(wanted));
  encoded_taken_ = 0;
  return true;
}

std::size_t photo_body::read(char* buffer, std::size_t capacity) {
  if (!problem_.empty()) return failed_read;
  std::size_t written = 0;
  while (written < capacity) {
    if (encoded_taken_ < encoded_.size()) {
      const std::size_t n = std::min(capacity - written, encoded_.size() - encoded_taken_);
      std::memcpy(buffer + written, encoded_.data() + encoded_taken_, n);
      written += n;
      encoded_taken_ += n;
      continue;
    }
    if (next_file_offset_ == file_size_) break;
    const std::size_t room_for_groups = (capacity - written) / 4 * 3;
    if (room_for_groups == 0) {
      // Less room than one group of four characters: through the slice's text.
      if (!encode_next_slice()) return failed_read;
      continue;
    }
    // Whole groups go straight into the caller's buffer; a short slice can
    // only be the last, whose padding belongs at the end anyway.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>({slice_bytes, room_for_groups, file_size_ - next_file_offset_}));
    const unsigned char* slice = read_slice(wanted);
    if (slice == nullptr) return failed_read;
    written += orv::base64_encode_to(slice, wanted, buffer + written);
  }
  position_ += written;
  return written;
}

bool photo_body::seek(std::uint64_t offset) {
  if (offset > encoded_size_) return false;
  const std::uint64_t group = offset / 4;
  // The last group may stand for fewer than 3 bytes.
  next_file_offset_ = std::min(group * 3, file_size_);
  encoded_.clear();
  encoded_taken_ = 0;
  position_ = offset;
  // Inside a group of four characters: encode from the group's start and
  // drop the characters before the offset.
  if (offset % 4 != 0) {
    if (!encode_next_slice()) return false;
    encoded_taken_ = static_cast<std::size_t>(offset % 4);
  }
  return true;
}

}  // namespace orv::detail
