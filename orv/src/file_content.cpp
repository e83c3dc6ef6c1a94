#include "orv/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orv {

namespace {

constexpr std::size_t chunk_size = 16 * 1024;

// Closes the descriptor on every way out, keeping the errno of what failed.
class file_descriptor {
 public:
  explicit file_descriptor(int descriptor) : descriptor_(descriptor) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  ~file_descriptor() {
    if (descriptor_ < 0) return;
    const int saved = errno;
    ::close(descriptor_);
    errno = saved;
  }

  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Reads into `content`, sized to what the file measured, shrinking it if the
// file ends sooner.
bool read_measured(int descriptor, std::string& content) {
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(descriptor, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return true;
}

// Appends what lies beyond: bytes added since the file was measured, or all
// of a file that reports no size (those under /proc).
bool read_rest(int descriptor, std::string& content) {
  char chunk[chunk_size];
  while (true) {
    const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

int get_file_content(const char* filename, std::string* out) {
  // Opened without waiting and judged by what was opened, never by the name:
  // a FIFO opens at once this way instead of waiting for a writer, and a name
  // swapped for one after a look at it cannot slip past.
  const file_descriptor file(::open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return -1;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const auto size = static_cast<std::uintmax_t>(status.st_size);
  std::string content;
  if (size > content.max_size()) {
    errno = EFBIG;
    return -1;
  }
  content.resize(static_cast<std::size_t>(size));
  if (!read_measured(file.get(), content) || !read_rest(file.get(), content)) return -1;

  *out = std::move(content);
  return 0;
}

}  // namespace orv
