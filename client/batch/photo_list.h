#pragma once

#include <string>
#include <vector>

// A photo to send, named as the user gave it or as it was found.
struct photo_entry {
  std::string path;
  std::string problem;  // set when it cannot be sent at all (a directory or an entry that cannot be read)
};

struct photo_sources {
  std::vector<std::string> arguments;  // PATH arguments; "-" reads paths from `list_input`
  int list_input = 0;                  // the descriptor "-" reads
  bool null_separated = false;         // paths in the list end in NUL, not in a line end
  int stop_fd = -1;                    // listing stops once this is readable (a signal came)
};

// Expands the PATH arguments into the photos to send, in the order named.
// A file is taken whatever its name; a directory is searched recursively for
// regular files ending in .jpg, .jpeg, .png or .bmp in any case, entries in
// byte order of their names, without following symbolic links to
// directories (a link to a photo counts as the photo; one that leads to no
// file is skipped). Paths may be of any length. A path that cannot be looked
// at is kept, so that it fails with its own result; so are a directory that
// cannot be read and each entry of a directory that cannot be looked at
// (one that can be read but not searched), with the problem set. A photo named twice, under any spelling, is kept once
// under its first. When `stop_fd` becomes readable, returns what it has
// listed so far, without reading from `stop_fd`.
std::vector<photo_entry> collect_photos(const photo_sources& sources);

// Whether a name found in a directory names a photo by its extension.
bool has_photo_extension(const std::string& name);
