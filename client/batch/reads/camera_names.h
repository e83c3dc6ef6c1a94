#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::batch {

// The camera each photo comes from: a photo found under a directory named
// with --camera NAME=DIR is NAME's, one found under a directory named
// plainly is named after that directory's last component, and one named
// itself (an argument or a listed path) after its own directory's. Of
// directories inside one another, the innermost names the photo.
class camera_names {
 public:
  // Each root as the run searches it (its path as given) and its camera's
  // name, empty for a root named plainly.
  explicit camera_names(std::vector<std::pair<std::string, std::string>> roots);

  std::string camera_of(std::string_view path) const;

  // The last component of a directory's path: "/srv/drop/north/" is
  // "north"; "." and "" are the current directory's own name.
  static std::string last_component(std::string_view directory);

 private:
  std::vector<std::pair<std::string, std::string>> roots_;  // path, camera: named when made
};

}  // namespace orv::batch
