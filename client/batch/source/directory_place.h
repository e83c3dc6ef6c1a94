#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/unique_fd.h"

namespace orv::batch {

// A directory of a searched tree, told by its name in its parent: a tree of
// any depth costs memory in proportion to its depth, and the path, which
// grows with the depth, is built only when a line or a notice needs it. The
// directory named (the root) keeps its path as named and a descriptor of
// it, open since it was first searched: what lies beneath is opened through
// that descriptor, and never through a symbolic link, whoever writes the
// tree.
struct directory_place {
  std::shared_ptr<const directory_place> parent;  // none for a root
  std::string name;                               // in the parent; a root's path as named
  orv::detail::unique_fd root_fd;                 // a root's
  // The directory's descriptor while photos found in it are out, so that
  // they share one (the source's thread alone uses it).
  mutable std::weak_ptr<const orv::detail::unique_fd> pinned;
};

// The path of the directory: its root's path, then each name after a slash.
std::string path_of(const directory_place& place);
// The path of the entry `name` of the directory.
std::string path_in(const directory_place& place, std::string_view name);

// Opens the directory at `place` with `flags` (O_DIRECTORY, O_NOFOLLOW and
// O_CLOEXEC are added), beneath its root and through no symbolic link: a
// directory of the tree replaced by a link since it was found fails
// (ELOOP or EXDEV) instead of leading out. -1 with errno set on failure.
int open_place(const directory_place& place, int flags);

}  // namespace orv::batch
