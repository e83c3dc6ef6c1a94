/*
 * Opens the file once and does every check and read on that descriptor, which closes itself on
 * each return. Each failure sets the problem text and yields nothing; success leaves that text
 * untouched.
 */
#include "support/secret_file.h"
#include "support/bounded_io.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::detail {
namespace {

constexpr off_t largest_secret_file = 64 * 1024;

}  // namespace

std::optional<std::string> read_secret_file(const std::string& path, std::string& problem) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) {
    problem = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = path + " is not a regular file";
    return std::nullopt;
  }
  if (status.st_size > largest_secret_file) {
    problem = path + " is larger than 64 KiB; it should hold the secret on its first line";
    return std::nullopt;
  }
  std::string content;
  // The size from fstat can be outdated by now, so the read has its own bound. The extra byte
  // tells a file of exactly 65536 bytes, which is accepted, from a longer one.
  if (!read_at_most(file.fd, content, static_cast<std::size_t>(largest_secret_file) + 1)) {
    problem = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (content.size() > static_cast<std::size_t>(largest_secret_file)) {
    problem = path + " grew larger than 64 KiB while it was read";
    return std::nullopt;
  }
  // Without a newline, find gives npos and the whole content is the line. "abc\r\n" gives "abc";
  // spaces are kept.
  std::string secret = content.substr(0, content.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) {
    problem = "the first line of " + path + " is empty; it should hold the client secret";
    return std::nullopt;
  }
  return secret;
}

}  // namespace orv::detail
