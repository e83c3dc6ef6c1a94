/*
 * Looks at a path before opening it, so that the wrong kind of file or one too large costs no
 * read, then reads it whole and tests again what may have changed in between. The content is fit
 * for use only after a true result, since a file that grew too large has already filled it.
 */
#include "image_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "orv/file_content.h"

namespace {

void report_not_a_file(const char* path) {
  std::fprintf(stderr, "orv-plate: image '%s' is not a regular file\n", path);
}

}  // namespace

bool read_image(const char* path, std::string& content) {
  struct stat status {};
  if (::stat(path, &status) != 0) {
    std::fprintf(stderr, "orv-plate: cannot open image '%s': %s\n", path, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    report_not_a_file(path);
    return false;
  }
  // The caller narrows the size to 32 bits for the encoder, so 4294967295 bytes pass and
  // 4294967296, which would wrap to 0, are refused.
  constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
  if (static_cast<std::uintmax_t>(status.st_size) > largest) {
    std::fprintf(stderr, "orv-plate: image '%s' is too large: %jd bytes, at most %ju can be sent\n", path,
                 static_cast<std::intmax_t>(status.st_size), static_cast<std::uintmax_t>(largest));
    return false;
  }
  if (orv::get_file_content(path, &content) != 0) {
    // EINVAL: by the time it was opened, the name led to no regular file.
    if (errno == EINVAL) {
      report_not_a_file(path);
    } else {
      std::fprintf(stderr, "orv-plate: cannot read image '%s': %s\n", path, std::strerror(errno));
    }
    return false;
  }
  // The file may have grown past the limit after it was measured.
  if (content.size() > largest) {
    std::fprintf(stderr, "orv-plate: image '%s' grew too large while it was read\n", path);
    return false;
  }
  return true;
}
