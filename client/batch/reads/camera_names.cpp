#include "reads/camera_names.h"

#include <unistd.h>

#include <climits>
#include <memory>

namespace orv::batch {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether `path` names something inside the directory `root` (as the walk
// builds the paths of what it finds: the root's text, a slash, the rest).
bool is_inside(std::string_view path, std::string_view root) {
  root = without_trailing_slashes(root);
  if (root == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

}  // namespace

std::string camera_names::last_component(std::string_view directory) {
  directory = without_trailing_slashes(directory);
  const std::size_t slash = directory.rfind('/');
  std::string_view last = slash == std::string_view::npos ? directory : directory.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  // A name of the current directory (or of one above it) says nothing of the
  // camera; the directory's own name does.
  std::string resolved(directory.empty() ? "." : directory);
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(resolved.c_str(), nullptr), std::free);
  if (!real) return resolved;
  const std::string_view whole(real.get());
  const std::size_t real_slash = whole.rfind('/');
  const std::string_view name = whole.substr(real_slash + 1);
  return name.empty() ? std::string("/") : std::string(name);
}

camera_names::camera_names(std::vector<std::pair<std::string, std::string>> roots) : roots_(std::move(roots)) {
  for (auto& [root, camera] : roots_) {
    if (camera.empty()) camera = last_component(root);
  }
}

std::string camera_names::camera_of(std::string_view path) const {
  const std::pair<std::string, std::string>* innermost = nullptr;
  for (const auto& root : roots_) {
    if (is_inside(path, root.first) && (!innermost || root.first.size() > innermost->first.size())) {
      innermost = &root;
    }
  }
  if (innermost) return innermost->second;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return last_component(".");
  return last_component(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

}  // namespace orv::batch
