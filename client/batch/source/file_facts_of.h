#pragma once

#include <sys/stat.h>

#include "results/photo_result.h"

namespace orv::batch {

// What a line records of the file at a photo's path: what tells one
// version of its content from the next without reading it.
inline file_facts facts_of(const struct stat& status) {
  file_facts facts;
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  facts.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  return facts;
}

inline bool same_facts(const file_facts& a, const file_facts& b) {
  return a.size == b.size && a.mtime_seconds == b.mtime_seconds && a.mtime_nanoseconds == b.mtime_nanoseconds;
}

}  // namespace orv::batch
