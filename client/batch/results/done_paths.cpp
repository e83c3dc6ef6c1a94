#include "results/done_paths.h"

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "orv/base64.h"
#include "results/rfc3339_time.h"
#include "support/unique_fd.h"

namespace orv::batch {

namespace {

// The exact bytes of the path a result line records: "path_base64" holds
// them when "path" had to replace bytes that were not UTF-8. The fields are
// read one by one and the others skipped unread: a whole-document parse
// would turn down lines whose answer holds numbers no double can hold, or
// lone surrogate escapes, and their photos would be sent again.
// `facts` is set when the line records its file's size and mtime; a line
// with only one of them, or either unreadable, is not taken.
bool done_path_of(simdjson::ondemand::parser& parser, std::string_view line, std::size_t capacity, std::string& path,
                  std::optional<file_facts>& facts) {
  simdjson::ondemand::document document;
  simdjson::ondemand::object result;
  if (parser.iterate(line.data(), line.size(), capacity).get(document) != simdjson::SUCCESS ||
      document.get_object().get(result) != simdjson::SUCCESS) {
    return false;
  }
  bool ok = false, have_path = false, have_exact_path = false, have_size = false, have_mtime = false;
  std::string text_path;
  file_facts found;
  for (auto field : result) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (key == "size") {
      if (field.value().get_uint64().get(found.size) != simdjson::SUCCESS) return false;
      have_size = true;
      continue;
    }
    if (key != "status" && key != "path" && key != "path_base64" && key != "mtime") continue;
    std::string_view value;
    if (field.value().get_string().get(value) != simdjson::SUCCESS) return false;
    if (key == "status") {
      ok = value == "ok";
    } else if (key == "path") {
      text_path.assign(value);
      have_path = true;
    } else if (key == "mtime") {
      const std::optional<unix_time> mtime = parse_rfc3339(value);
      if (!mtime) return false;
      found.mtime_seconds = mtime->seconds;
      found.mtime_nanoseconds = mtime->nanoseconds;
      have_mtime = true;
    } else {
      path = orv::base64_decode(std::string(value));
      have_exact_path = true;
    }
  }
  if (!ok || (!have_path && !have_exact_path) || have_size != have_mtime) return false;
  if (!have_exact_path) path = std::move(text_path);
  facts.reset();
  if (have_size) facts = found;
  return true;
}

// Lines are read in large blocks and parsed where they lie: simdjson reads
// up to SIMDJSON_PADDING bytes past a document's end, which the block keeps
// readable, so no line is copied. Lines longer than the block grow it.
class line_blocks {
 public:
  explicit line_blocks(int fd) : fd_(fd), buffer_(block_size + simdjson::SIMDJSON_PADDING) {}

  // The next whole line, without its line end; false at the end of the
  // file, on an error (then `failed`) or at a line longer than
  // max_record_line (then `too_long`), with `tail` set to what followed the
  // last line end. Lines are counted from 1.
  bool next(std::string_view& line) {
    for (;;) {
      const char* start = buffer_.data() + begin_;
      if (const void* end = std::memchr(start, '\n', filled_ - begin_)) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - start);
        if (length > max_record_line) return too_long();
        line = std::string_view(start, length);
        begin_ += length + 1;
        ++number_;
        return true;
      }
      // Not /dev/zero's endless line, nor any line this long, is read whole.
      if (filled_ - begin_ > max_record_line) return too_long();
      if (!fill()) return false;
    }
  }

  std::string_view tail() const { return {buffer_.data() + begin_, filled_ - begin_}; }
  bool failed() const { return failed_; }
  bool line_too_long() const { return too_long_; }
  std::size_t line_number() const { return number_; }
  std::size_t padded_capacity(std::string_view line) const {
    return static_cast<std::size_t>(buffer_.data() + buffer_.size() - line.data());
  }

 private:
  static constexpr std::size_t block_size = std::size_t{1} << 20;

  bool too_long() {
    too_long_ = true;
    ++number_;
    return false;
  }

  bool fill() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
    filled_ -= begin_;
    begin_ = 0;
    if (buffer_.size() - filled_ < block_size / 2 + simdjson::SIMDJSON_PADDING) {
      buffer_.resize(buffer_.size() * 2);
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_ - simdjson::SIMDJSON_PADDING);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) return false;
      filled_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t filled_ = 0;
  bool failed_ = false;
  bool too_long_ = false;
  std::size_t number_ = 0;  // of the last line taken, or of the one too long
};

}  // namespace

bool read_done_paths(const std::string& file, done_record& done, std::string& problem) {
  const orv::detail::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() == -1) {
    problem = "cannot read --skip-done file '" + file + "': " + std::strerror(errno);
    return false;
  }
  simdjson::ondemand::parser parser;
  line_blocks lines(fd.get());
  std::string_view line;
  std::string path;
  std::optional<file_facts> facts;
  while (lines.next(line)) {
    if (!done_path_of(parser, line, lines.padded_capacity(line), path, facts)) continue;
    if (facts) {
      done.versions.insert(version_key(path, *facts));
    } else {
      done.paths.insert(digest_key(path));
    }
  }
  const bool failed = lines.failed();
  // No line end: the write was cut off.
  done.ends_mid_line = !failed && !lines.tail().empty();
  if (lines.line_too_long()) {
    problem = "--skip-done file '" + file + "': line " + std::to_string(lines.line_number()) +
              " is longer than 64 KiB, which no result line is; is it an earlier run's output?";
    return false;
  }
  if (failed) {
    problem = "cannot read --skip-done file '" + file + "'";
    return false;
  }
  return true;
}

key128 version_key(std::string_view path, const file_facts& facts) {
  // The facts first, at a fixed length, so that no path and facts spell
  // what another path and facts do.
  std::string bytes(20, '\0');
  std::memcpy(bytes.data(), &facts.size, 8);
  std::memcpy(bytes.data() + 8, &facts.mtime_seconds, 8);
  std::memcpy(bytes.data() + 16, &facts.mtime_nanoseconds, 4);
  bytes.append(path);
  return digest_key(bytes);
}

bool is_done_by_path(const done_record& done, std::string_view path) {
  return !done.paths.empty() && done.paths.contains(digest_key(path));
}

bool is_done(const done_record& done, std::string_view path, const std::optional<file_facts>& file) {
  if (is_done_by_path(done, path)) return true;
  return file && !done.versions.empty() && done.versions.contains(version_key(path, *file));
}

}  // namespace orv::batch
