#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/unique_fd.h"

namespace orv::detail {

// The token cache's directory, open and checked: a directory (not a symbolic
// link to one) owned by this user and closed to everyone else (0700). Every
// file in it is then reached through the descriptor, so that no path is
// looked up again after the check.
class cache_directory {
 public:
  // Creates `path` (and missing parents, each 0700) when it does not exist.
  // A directory of this user's that others may read is made 0700 again, with
  // a warning; one that is a symbolic link, not a directory, another user's,
  // or cannot be tightened is not used: nothing, with a warning. Warnings name
  // the directory, never a token.
  static std::optional<cache_directory> open(const std::string& path, std::vector<std::string>& warnings);

  cache_directory(cache_directory&& other) noexcept = default;
  cache_directory& operator=(cache_directory&&) = delete;
  cache_directory(const cache_directory&) = delete;
  cache_directory& operator=(const cache_directory&) = delete;

  int descriptor() const { return descriptor_.get(); }
  const std::string& path() const { return path_; }

 private:
  cache_directory(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}

  unique_fd descriptor_;
  std::string path_;
};

}  // namespace orv::detail
