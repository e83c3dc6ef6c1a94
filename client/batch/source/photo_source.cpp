#include "source/photo_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "source/file_facts_of.h"
#include "support/backoff.h"
#include "support/long_path.h"
#include "support/retry_class.h"
#include "test_hooks.h"

namespace orv::batch {

using orv::detail::open_long_path;
using orv::detail::stat_long_path;

namespace {

// How often directories that could not be watched are searched again.
constexpr double search_again_seconds = 5.0;
// How long a photo a search finds while following must have been left
// alone before it is taken for whole without its close being seen.
constexpr double settle_seconds = 2.0;
// How often the directories named are looked at, to tell one that has
// gone, or come back, while following.
constexpr double root_look_seconds = 1.0;
// Photos waiting to be tried again at most: past that, a failure is final
// until some have been tried, so that an outage of days holds no more
// memory than this many paths.
constexpr std::size_t default_retry_limit = 100'000;
// The waits before a photo is tried again for the 1st, 2nd, ... time: 1 s,
// 2 s, 4 s and so on up to 30 min, each cut by a random part of up to a
// quarter, so that photos that failed together are not all tried again
// together.
constexpr orv::detail::backoff later_try_backoff{std::chrono::seconds(1), std::chrono::minutes(30), 0.25};

// Whether the file was modified less than settle_seconds ago by the wall
// clock; a time in the future (a skewed writer's clock) counts as settled.
bool recently_modified(const struct stat& status) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) +
                     static_cast<double>(now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
  return age >= 0 && age < settle_seconds;
}

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::size_t start = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(name[start + i]) != suffix[i]) return false;
  }
  return true;
}

// One version of one file. Its modification time belongs to it: a file
// rewritten in place keeps its inode, and a deleted file's inode number is
// soon given to a new one, which must not be taken for the photo sent.
key128 version_of(const struct stat& status) {
  const std::int64_t fields[] = {static_cast<std::int64_t>(status.st_dev), static_cast<std::int64_t>(status.st_ino),
                                 static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                 static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
  return digest_key(std::string_view(reinterpret_cast<const char*>(fields), sizeof fields));
}

// A directory's identity, to tell one replaced while the tree is searched.
key128 directory_identity(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::string describe_errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The wait before a photo that was tried again `tried_again` times is tried
// once more.
double retry_wait(int tried_again) {
  static thread_local std::minstd_rand random{std::random_device{}()};
  const double drawn = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  return std::chrono::duration<double>(later_try_backoff.wait(tried_again + 1, drawn)).count();
}

// A failure the service may get over: the photo is worth trying again later.
// An answer is judged as a retry is (--retry-all for what the service may
// have done and charged for); a transfer that failed is.
bool may_pass(photo_status status, long http_status, bool retry_all) {
  return status == photo_status::transfer_error ||
         (status == photo_status::http_error &&
          orv::detail::may_retry(orv::detail::retry_class_of_status(http_status), retry_all));
}

std::string with_slash(const std::string& path) { return path.back() == '/' ? path : path + "/"; }

constexpr const char* link_problem =
    "is a symbolic link, not followed in a searched directory (--follow-links follows them)";

// The directory's descriptor for the photos found in it by an event: one
// while any photo found there is out (shared with its walk), else opened
// beneath the root.
std::shared_ptr<const orv::detail::unique_fd> pin_of(const directory_place& place) {
  if (auto pinned = place.pinned.lock()) return pinned;
  const int fd = open_place(place, O_PATH);
  if (fd == -1) return nullptr;
  auto pinned = std::make_shared<const orv::detail::unique_fd>(fd);
  place.pinned = pinned;
  return pinned;
}

// Whether a directory that failed to open may still be there to read later.
bool may_come_readable(int error) { return error != ENOENT && error != ENOTDIR && error != ELOOP; }

}  // namespace

bool has_photo_extension(std::string_view name) {
  for (const std::string_view extension : {".jpg", ".jpeg", ".png", ".bmp"}) {
    if (ends_with_ignoring_case(name, extension)) return true;
  }
  return false;
}

photo_source::photo_source(photo_sources sources) : sources_(std::move(sources)), retry_limit_(default_retry_limit) {
  if (sources_.follow) watch_.start();
  for (std::size_t i = 0; i < sources_.arguments.size(); ++i) {
    struct stat status {};
    const std::string& argument = sources_.arguments[i];
    const bool is_directory = stat_long_path(argument, status, 0) == 0 && S_ISDIR(status.st_mode);
    expands_.push_back(argument == "-" || is_directory);
    if (expands_.back()) known_from_ = i + 1;
    if (sources_.follow) roots_.push_back({status.st_dev, status.st_ino, is_directory});
  }
  test_hooks::bend_retry_limit(retry_limit_);
  next_root_look_ = steady_seconds() + root_look_seconds;
  next_recheck_ = steady_seconds() + search_again_seconds;
}

std::optional<std::size_t> photo_source::known_left() const {
  if (watch_.active() || in_list_ || !walk_.empty() || next_argument_ < known_from_) return std::nullopt;
  return sources_.arguments.size() - next_argument_;
}

int photo_source::wait_fd() const { return in_list_ ? list_.fd() : watch_.fd(); }

std::size_t photo_source::found_not_yielded() const {
  std::size_t found = 0;
  for (const walk_frame& frame : walk_) {
    found += static_cast<std::size_t>(std::count_if(frame.entries.begin(), frame.entries.end(),
                                                    [](const found_entry& entry) {
                                                      return entry.kind != found_entry::directory;
                                                    }));
  }
  for (std::size_t i = next_argument_; i < sources_.arguments.size(); ++i) found += expands_[i] ? 0 : 1;
  return found + settling_.size();
}

photo_source::state photo_source::next(photo_entry& photo) {
  for (;;) {
    if (!unparked_.empty()) {
      if (unparked(photo) == offer::yielded) return state::photo;
      continue;
    }
    if (!walk_.empty()) {
      walk_frame& frame = walk_.back();
      if (frame.entries.empty()) {
        walk_.pop_back();
        continue;
      }
      // Taken from the back, so that what is left is all the frame holds.
      const found_entry entry = std::move(frame.entries.back());
      frame.entries.pop_back();
      const std::shared_ptr<const directory_place> place = frame.place;
      const std::shared_ptr<const orv::detail::unique_fd> fd = frame.fd;
      // A directory with nothing left to take holds no descriptor while the
      // walk is deeper: a chain of any depth holds a few at a time.
      if (frame.entries.empty()) walk_.pop_back();
      offer result = offer::nothing;
      switch (entry.kind) {
        case found_entry::photo:
          result = found_photo(path_in(*place, entry.name), entry.key,
                               {fd, entry.name, sources_.follow_links}, photo);
          break;
        case found_entry::directory: {
          struct stat expected {};
          expected.st_dev = static_cast<dev_t>(entry.key.high);
          expected.st_ino = static_cast<ino_t>(entry.key.low);
          auto child = std::make_shared<directory_place>();
          child->parent = place;
          child->name = entry.name;
          const int opened =
              ::openat(fd->get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
          result = directory(std::move(child), opened, &expected, photo);
          break;
        }
        case found_entry::link:
          result = failed(path_in(*place, entry.name), link_problem, photo);
          break;
        case found_entry::not_examined_file:
        case found_entry::not_examined_directory:
          result = failed(path_in(*place, entry.name),
                          std::string(entry.kind == found_entry::not_examined_directory ? "cannot enter the directory: "
                                                                                        : "cannot look at the file: ") +
                              std::strerror(entry.error),
                          photo);
          break;
      }
      if (result == offer::yielded) return state::photo;
      continue;
    }
    if (in_list_) {
      std::string name;
      const list_reader::state listed = list_.next(name);
      if (listed == list_reader::state::waiting) return state::waiting;
      if (listed == list_reader::state::ended) {
        in_list_ = false;
        continue;
      }
      // A path holds no NUL byte: the line names no file, and what stands
      // before the byte is not what the user listed.
      if (!sources_.null_separated && name.find('\0') != std::string::npos) {
        if (!failed_paths_.insert(digest_key(name))) continue;
        photo = {std::move(name), "the list's line holds a NUL byte, which no path does (a list of NUL-ended paths needs --null)", {}, 0, {}};
        return state::photo;
      }
      if (named(name, photo) == offer::yielded) return state::photo;
      continue;
    }
    if (next_argument_ < sources_.arguments.size()) {
      const std::size_t index = next_argument_++;
      const std::string& argument = sources_.arguments[index];
      // A directory named that is gone is searched once it is back.
      if (!roots_.empty() && !roots_[index].present) continue;
      if (argument == "-") {
        // A second "-" would find the list already read.
        if (!list_read_) list_.start(sources_.list_input, sources_.null_separated ? '\0' : '\n');
        in_list_ = !list_read_;
        list_read_ = true;
        continue;
      }
      if (named(argument, photo) == offer::yielded) return state::photo;
      continue;
    }
    if (!watch_.active()) {
      // A name of a photo still being sent under another may be needed yet.
      const bool parked = std::any_of(in_flight_.begin(), in_flight_.end(),
                                      [](const auto& flight) { return !flight.second.parked.empty(); });
      return parked ? state::waiting : state::ended;
    }
    if (steady_seconds() >= next_root_look_) look_at_roots();
    if (!rechecks_.empty() || (!unreadable_.empty() && steady_seconds() >= next_recheck_)) {
      if (recheck(photo) == offer::yielded) return state::photo;
      continue;
    }
    if (watch_incomplete_ && !searching_again_) {
      searching_again_ = true;
      next_search_ = steady_seconds() + search_again_seconds;
      if (sources_.notice) {
        sources_.notice("some directories are not watched; searching them again every " +
                        std::to_string(static_cast<int>(search_again_seconds)) + " s");
      }
    }
    if (searching_again_ && steady_seconds() >= next_search_) {
      search_again("");
      continue;
    }
    if (settled(photo) == offer::yielded) return state::photo;
    if (retry_due(photo) == offer::yielded) return state::photo;
    if (!unparked_.empty()) continue;
    folder_watch::event event;
    if (!watch_.next(event)) return state::waiting;
    if (event.lost) {
      search_again("events were lost (the inotify queue overflowed); searching the directories again");
      continue;
    }
    if (arrived(event, photo) == offer::yielded) return state::photo;
  }
}

void photo_source::search_again(const std::string& why) {
  if (!why.empty() && sources_.notice) sources_.notice(why);
  if (searching_again_) {
    next_search_ = steady_seconds() + search_again_seconds;
    if (!watch_incomplete_) searching_again_ = false;  // the last search watched them all
  }
  watch_incomplete_ = false;
  walk_.clear();
  next_argument_ = 0;
}

photo_source::offer photo_source::arrived(const folder_watch::event& event, photo_entry& photo) {
  const std::string path = path_in(*event.directory, event.name);
  if (event.attributes) {
    // Its mode may have changed: a directory that could not be read is
    // tried again at once.
    if (const auto unreadable = unreadable_.find(path); unreadable != unreadable_.end()) {
      rechecks_.push_back(unreadable->second);
      unreadable_.erase(unreadable);
    }
    return offer::nothing;
  }
  // Looked at through the watched directory, reached beneath its root
  // through no link: a directory of the tree replaced since by a link, or by
  // another directory, tells of nothing.
  const std::shared_ptr<const orv::detail::unique_fd> pin = pin_of(*event.directory);
  struct stat status {};
  if (pin == nullptr || ::fstat(pin->get(), &status) != 0 || status.st_dev != event.device ||
      status.st_ino != event.inode) {
    return offer::nothing;
  }
  if (::fstatat(pin->get(), event.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return offer::nothing;  // gone again
  if (S_ISDIR(status.st_mode)) {
    // Photos may have landed in it before its watch was set: it is searched.
    if (!event.created && !event.complete) return offer::nothing;
    auto child = std::make_shared<directory_place>();
    child->parent = event.directory;
    child->name = event.name;
    const int opened =
        ::openat(pin->get(), event.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return directory(std::move(child), opened, &status, photo);
  }
  if (!has_photo_extension(event.name)) return offer::nothing;
  if (S_ISLNK(status.st_mode)) {
    if (!sources_.follow_links) return failed(path, link_problem, photo);
    // A link arrives whole when it is made; a link to no file is no photo.
    if (::fstatat(pin->get(), event.name.c_str(), &status, 0) != 0) return offer::nothing;
  } else if (!event.complete) {
    return offer::nothing;  // still being written: its close is the event to wait for
  } else if (S_ISREG(status.st_mode) && status.st_size == 0) {
    // Closed empty: most often truncated to be written anew. It is a photo
    // only if it is still empty once left alone; written, its next close
    // sends it.
    settling_.push_back({path, {pin, event.name, sources_.follow_links}, steady_seconds() + settle_seconds});
    return offer::nothing;
  }
  if (!S_ISREG(status.st_mode)) return offer::nothing;
  return file(path, version_of(status), &status, {pin, event.name, sources_.follow_links}, photo);
}

// A photo a search found. While following, one modified moments ago may be
// half-written: its watch was set before the search, so its close will come
// as an event, and in case it was closed before that, it is looked at again
// once it has settled.
photo_source::offer photo_source::found_photo(const std::string& path, const key128& key, photo_location location,
                                              photo_entry& photo) {
  struct stat status {};
  if (watch_.active() && look_at_photo(location, path, status) == 0 && recently_modified(status)) {
    settling_.push_back({path, std::move(location), steady_seconds() + settle_seconds});
    return offer::nothing;
  }
  return file(path, key, nullptr, std::move(location), photo);
}

// The next photo that has settled since a search found it; one still being
// written waits longer, and one gone or sent meanwhile is dropped.
photo_source::offer photo_source::settled(photo_entry& photo) {
  while (!settling_.empty() && settling_.front().due <= steady_seconds()) {
    settling waited = std::move(settling_.front());
    settling_.pop_front();
    struct stat status {};
    if (look_at_photo(waited.location, waited.path, status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (recently_modified(status)) {
      waited.due = steady_seconds() + settle_seconds;
      settling_.push_back(std::move(waited));
      continue;
    }
    if (file(waited.path, version_of(status), &status, std::move(waited.location), photo) == offer::yielded) {
      return offer::yielded;
    }
  }
  return offer::nothing;
}

// A path named by the user: a file is a photo whatever its name.
photo_source::offer photo_source::named(const std::string& path, photo_entry& photo) {
  if (sources_.done != nullptr && is_done_by_path(*sources_.done, path)) {
    ++skipped_;
    return offer::nothing;
  }
  struct stat status {};
  if (stat_long_path(path, status, 0) != 0) return failed(path, "", photo);
  if (S_ISDIR(status.st_mode)) return root_directory(path, photo);
  return file(path, version_of(status), &status, {}, photo);
}

// A photo recorded ok is skipped by its path alone when the record holds no
// facts of its file, else only while the file still has the recorded size
// and modification time: one rewritten since, or a new photo under a
// recorded name, is sent.
bool photo_source::recorded_done(const std::string& path, const struct stat* status,
                                 const photo_location& location) const {
  if (sources_.done == nullptr) return false;
  if (is_done_by_path(*sources_.done, path)) return true;
  if (!has_versions(*sources_.done)) return false;
  struct stat looked {};
  if (status == nullptr) {
    if (look_at_photo(location, path, looked) != 0) return false;
    status = &looked;
  }
  return is_done(*sources_.done, path, facts_of(*status));
}

photo_source::offer photo_source::file(const std::string& path, const key128& key, const struct stat* status,
                                       photo_location location, photo_entry& photo) {
  if (recorded_done(path, status, location)) {
    ++skipped_;
    return offer::nothing;
  }
  if (files_.contains(key)) return offer::nothing;
  if (const auto flight = in_flight_.find(key); flight != in_flight_.end()) {
    // Sent once the first is known not to have been read; the same name
    // found again is no second chance for it.
    std::vector<parked_name>& parked = flight->second.parked;
    if (flight->second.path != path &&
        std::none_of(parked.begin(), parked.end(), [&](const parked_name& name) { return name.path == path; })) {
      parked.push_back({path, std::move(location)});
    }
    return offer::nothing;
  }
  in_flight_.emplace(key, flight{path, {}});
  photo = {path, "", key, 0, std::move(location)};
  return offer::yielded;
}

void photo_source::ended(const photo_entry& photo, photo_status status, long http_status) {
  const auto flight = in_flight_.find(photo.version);
  if (flight == in_flight_.end()) return;
  if (watch_.active() && may_pass(status, http_status, sources_.retry_all)) {
    if (retries_.size() < retry_limit_) {
      // Still in flight: the same version found meanwhile waits for it.
      retries_.push({steady_seconds() + retry_wait(photo.tried_again), photo.path, photo.version,
                     photo.tried_again + 1, photo.location});
      return;
    }
    if (!retries_full_said_ && sources_.notice) {
      sources_.notice(std::to_string(retries_.size()) +
                      " photos wait to be tried again; until fewer do, a photo that fails is not tried again");
    }
    retries_full_said_ = true;
  }
  if (status == photo_status::file_error) {
    // Not read under its name (a temporary name renamed away, say): the
    // version is sent under the names it was found under since, and
    // whenever it arrives again.
    for (parked_name& name : flight->second.parked) unparked_.push_back(std::move(name));
  } else {
    files_.insert(photo.version);
  }
  in_flight_.erase(flight);
}

photo_source::offer photo_source::unparked(photo_entry& photo) {
  parked_name name = std::move(unparked_.front());
  unparked_.pop_front();
  struct stat status {};
  if (look_at_photo(name.location, name.path, status) != 0 || !S_ISREG(status.st_mode)) return offer::nothing;
  return file(name.path, version_of(status), &status, std::move(name.location), photo);
}

// The next photo due to be tried again. One whose file has changed since
// is not: its new version is a photo of its own. One whose name is gone
// hands over to a name the same version was found under meanwhile.
photo_source::offer photo_source::retry_due(photo_entry& photo) {
  while (!retries_.empty() && retries_.top().due <= steady_seconds()) {
    retry due = retries_.top();
    retries_.pop();
    if (retries_.empty()) retries_full_said_ = false;
    struct stat status {};
    if (look_at_photo(due.location, due.path, status) == 0 && S_ISREG(status.st_mode) &&
        version_of(status) == due.version) {
      photo = {std::move(due.path), "", due.version, due.tried_again, std::move(due.location)};
      return offer::yielded;
    }
    if (const auto flight = in_flight_.find(due.version); flight != in_flight_.end()) {
      for (parked_name& name : flight->second.parked) unparked_.push_back(std::move(name));
      in_flight_.erase(flight);
    }
  }
  return offer::nothing;
}

// Directories that could not be read are searched again: those whose
// attributes changed at once, all of them every few seconds.
photo_source::offer photo_source::recheck(photo_entry& photo) {
  if (rechecks_.empty()) {
    next_recheck_ = steady_seconds() + search_again_seconds;
    for (auto& [path, place] : unreadable_) rechecks_.push_back(std::move(place));
    unreadable_.clear();
  }
  const std::shared_ptr<const directory_place> place = std::move(rechecks_.front());
  rechecks_.pop_front();
  if (!place->parent) return root_directory(place->name, photo);
  return directory(place, open_place(*place, O_RDONLY | O_NONBLOCK), nullptr, photo);
}

// A directory named that is gone (deleted, renamed, or another in its
// place) is said once; its watches are dropped, since they would tell of
// the old directory under the path, and it is searched and watched anew
// once a directory is there again.
void photo_source::look_at_roots() {
  next_root_look_ = steady_seconds() + root_look_seconds;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    const std::string& path = sources_.arguments[i];
    root& known = roots_[i];
    struct stat status {};
    const int looked = stat_long_path(path, status, 0);
    const int error = errno;
    const bool here = looked == 0 && S_ISDIR(status.st_mode);
    const bool same = here && status.st_dev == known.device && status.st_ino == known.inode;
    if (known.present && !same) {
      watch_.forget_under(with_slash(path));
      known.present = false;
      if (!here && sources_.notice) {
        sources_.notice("the directory '" + path + "' is gone (" +
                        (looked == 0 ? std::string("not a directory now") : std::strerror(error)) +
                        "); it is searched and watched again once it is back");
      }
    }
    if (!known.present && here) {
      known = {status.st_dev, status.st_ino, true};
      if (sources_.notice) sources_.notice("the directory '" + path + "' is there again; searching it");
      auto again = std::make_shared<directory_place>();
      again->name = path;
      rechecks_.push_back(std::move(again));
    }
  }
}

// A path that gets a line of its own, once.
photo_source::offer photo_source::failed(const std::string& path, const std::string& problem, photo_entry& photo) {
  if (sources_.done != nullptr && is_done_by_path(*sources_.done, path)) {
    ++skipped_;
    return offer::nothing;
  }
  if (!failed_paths_.insert(digest_key(path))) return offer::nothing;
  photo = {path, problem, {}, 0, {}};
  return offer::yielded;
}

// A directory named (or listed), of any path: opened as named, and what
// lies beneath through that descriptor.
photo_source::offer photo_source::root_directory(const std::string& path, photo_entry& photo) {
  // Opened for reading by its path, which needs no search permission of
  // the directory itself; a directory that can be read but not searched
  // still has its entries told.
  const int opened = open_long_path(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (opened == -1) {
    const int open_error = errno;
    const std::string problem = describe_errno("cannot read the directory");
    if (watch_.active() && may_come_readable(open_error)) {
      auto again = std::make_shared<directory_place>();
      again->name = path;
      unreadable_.emplace(path, std::move(again));
    }
    return failed(path, problem, photo);
  }
  auto place = std::make_shared<directory_place>();
  place->name = path;
  place->root_fd.reset(::fcntl(opened, F_DUPFD_CLOEXEC, 0));
  return directory(std::move(place), opened, nullptr, photo);
}

// The directory's entries are read and looked at through its descriptor
// `fd` (taken over; -1 with errno set when it could not be opened), which
// stays open for the photos found in it while any is out, and for its
// subdirectories while the walk has them still to enter. `expected` is
// what a subdirectory was when it was looked at, so that one replaced
// since is not searched.
photo_source::offer photo_source::directory(std::shared_ptr<const directory_place> place, int fd,
                                            const struct stat* expected, photo_entry& photo) {
  const int open_error = fd == -1 ? errno : 0;
  walk_frame frame;
  std::string problem;
  if (!read_directory(fd, place, expected, frame, problem)) {
    // One that is there but could not be read may be readable later; one
    // that is gone is not looked for.
    const std::string path = path_of(*place);
    if (watch_.active() && may_come_readable(open_error)) unreadable_.emplace(path, std::move(place));
    return failed(path, problem, photo);
  }
  walk_.push_back(std::move(frame));
  return offer::nothing;
}

// The photos and subdirectories of the directory at `path`, in byte order
// of their names (std::string compares as unsigned bytes would), and the
// entries that could not be looked at, each with why.
bool photo_source::read_directory(int fd, const std::shared_ptr<const directory_place>& place,
                                  const struct stat* expected, walk_frame& frame, std::string& problem) {
  if (fd == -1) {
    problem = errno == ELOOP ? "is a symbolic link now, not followed in a searched directory"
                             : describe_errno("cannot read the directory");
    return false;
  }
  const std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd));
  if (!dir) {
    problem = describe_errno("cannot read the directory");
    ::close(fd);
    return false;
  }
  struct stat status {};
  if (expected != nullptr && (::fstat(fd, &status) != 0 || status.st_dev != expected->st_dev ||
                              status.st_ino != expected->st_ino)) {
    problem = "the directory was replaced while the tree was searched";
    return false;
  }
  // Watched before it is read: a photo that lands meanwhile is in the
  // listing or comes as an event, or both (and is sent once).
  if (watch_.active()) {
    std::string not_watched;
    if (!watch_.watch(fd, place, not_watched)) {
      if (!watch_incomplete_ && !searching_again_ && sources_.notice) sources_.notice(not_watched);
      watch_incomplete_ = true;
    }
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(std::move(name), entry->d_type);
  }
  if (errno != 0) {
    problem = describe_errno("cannot read the directory");
    return false;
  }
  std::sort(names.begin(), names.end());
  bool all_examined = true;
  for (auto& [name, type] : names) {
    found_entry found{std::move(name), {}, found_entry::photo, 0};
    if (!examine(fd, type, found)) continue;
    // A link is looked at as far as it is taken: it is no reason to read
    // the directory again.
    all_examined = all_examined && found.kind != found_entry::not_examined_file &&
                   found.kind != found_entry::not_examined_directory;
    frame.entries.push_back(std::move(found));
  }
  if (!all_examined && watch_.active()) unreadable_.emplace(path_of(*place), place);
  // Taken in order from the back.
  std::reverse(frame.entries.begin(), frame.entries.end());
  frame.place = place;
  frame.fd = std::make_shared<const orv::detail::unique_fd>(::dup(fd));
  if (frame.fd->get() == -1) {
    problem = describe_errno("cannot keep the directory open");
    return false;
  }
  place->pinned = frame.fd;
  return true;
}

// Looks at one entry of the directory `fd`; false when it is neither a
// photo nor a directory. An entry that cannot be looked at is kept with
// why: in a directory that can be read but not searched, every entry is
// one, and its photos would otherwise be lost without a word.
bool photo_source::examine(int fd, unsigned char type, found_entry& found) const {
  const bool photo_name = has_photo_extension(found.name);
  // What the directory itself says cannot be a photo or a directory needs
  // no closer look.
  if (!photo_name && type != DT_DIR && type != DT_UNKNOWN) return false;
  struct stat status {};
  if (::fstatat(fd, found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    found.kind = type == DT_DIR ? found_entry::not_examined_directory : found_entry::not_examined_file;
    found.error = errno;
    return true;
  }
  if (S_ISDIR(status.st_mode)) {
    found.kind = found_entry::directory;
    found.key = directory_identity(status);
    return true;
  }
  if (!photo_name) return false;
  // A link to a directory is never followed, which also keeps loops out; a
  // link to a photo only when the tree's writers are trusted.
  if (S_ISLNK(status.st_mode) && !sources_.follow_links) {
    found.kind = found_entry::link;
    return true;
  }
  if (S_ISLNK(status.st_mode) && ::fstatat(fd, found.name.c_str(), &status, 0) != 0) {
    // A link that leads to no file is no photo.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
    found.kind = found_entry::not_examined_file;
    found.error = errno;
    return true;
  }
  if (!S_ISREG(status.st_mode)) return false;
  found.kind = found_entry::photo;
  found.key = version_of(status);
  return true;
}

std::vector<photo_entry> collect_photos(const photo_sources& sources) {
  photo_sources drained = sources;
  drained.follow = false;
  photo_source source(drained);
  std::vector<photo_entry> photos;
  const auto stopped = [&] {
    pollfd stop{sources.stop_fd, POLLIN, 0};
    return sources.stop_fd != -1 && ::poll(&stop, 1, 0) == 1;
  };
  for (;;) {
    if (stopped()) break;
    photo_entry photo;
    const photo_source::state state = source.next(photo);
    if (state == photo_source::state::ended) break;
    if (state == photo_source::state::photo) {
      // As if sent: the same version under another name is not listed.
      if (photo.problem.empty()) source.ended(photo, photo_status::ok, 200);
      photos.push_back(std::move(photo));
      continue;
    }
    pollfd waiting[2] = {{source.wait_fd(), POLLIN, 0}, {sources.stop_fd, POLLIN, 0}};
    while (::poll(waiting, sources.stop_fd != -1 ? 2 : 1, -1) == -1 && errno == EINTR) {
    }
  }
  return photos;
}

}  // namespace orv::batch
