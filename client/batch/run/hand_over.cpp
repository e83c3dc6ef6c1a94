#include "run/hand_over.h"

#include <sys/stat.h>

#include <utility>

#include "results/rfc3339_time.h"
#include "source/file_facts_of.h"

namespace orv::batch {

namespace {

photo_result as_line(const std::string& path, orv::plate_result&& result) {
  photo_result line;
  line.path = path;
  line.status = result.status;
  line.http_status = result.http_status;
  line.curl_code = result.curl_code;
  line.attempts = result.attempts;
  line.ms = static_cast<std::int64_t>(result.elapsed.count());
  line.error = std::move(result.error);
  line.has_answer = result.has_answer;
  line.answer = std::move(result.answer);
  line.at_unix_ms = now_unix_ms();
  return line;
}

}  // namespace

void came_back_photos::add(photo_entry entry, photo_status status, long http_status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  photos_.push_back({std::move(entry), status, http_status});
}

std::vector<came_back_photos::photo> came_back_photos::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<photo> taken;
  taken.swap(photos_);
  return taken;
}

std::optional<file_facts> facts_at(const photo_entry& photo) {
  struct stat status {};
  if (look_at_photo(photo.location, photo.path, status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return facts_of(status);
}

void hand_over::give(decided_photo&& photo, photo_client& client) {
  if (!photo.entry.problem.empty()) {
    photo_result line;
    line.path = std::move(photo.entry.path);
    line.status = photo_status::file_error;
    line.error = std::move(photo.entry.problem);
    line.at_unix_ms = now_unix_ms();
    const bool written = report_.report(line);
    if (keeping_.active()) keeping_.ended(line, written);
    return;
  }
  // What a line records of the file: the file as it was when it was
  // decided and handed over, before the engine opened it. A file changed
  // since keeps those facts, which no longer describe it, so that no
  // later run takes the new content for the one sent.
  const std::optional<file_facts> file = photo.file ? std::move(photo.file) : facts_at(photo.entry);
  const photo_location where = photo.entry.location;
  pending_.handed_over();
  auto done = [this, &client, entry = photo.entry, file](orv::plate_result result) mutable {
    const photo_status status = result.status;
    const long http_status = result.http_status;
    photo_result line = as_line(entry.path, std::move(result));
    line.file = file;
    line.location = entry.location;
    const bool written = report_.report(line);
    if (keeping_.active()) keeping_.ended(line, written);
    came_back_.add(std::move(entry), status, http_status);
    // Told here, on the client's thread, before it starts another:
    // a photo sent now would get no line (a full disk, a reader gone).
    if (report_.output_failed()) client.wind_down();
    pending_.came_back();
  };
  if (photo.content) {
    client.submit_bytes(std::move(*photo.content), std::move(done));
  } else if (where.directory) {
    // The callback holds the directory open until the result.
    client.submit_file_at(where.directory->get(), where.name, where.link_allowed, std::move(done));
  } else {
    client.submit_file(photo.entry.path, std::move(done));
  }
}

}  // namespace orv::batch
