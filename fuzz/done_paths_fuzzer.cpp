// The --skip-done reader over an earlier run's output that hostile names and
// lines of junk went into: every photo a line records ok is found again,
// by its exact path bytes and only with the file facts it was recorded with;
// a photo recorded other than ok, or under another path or facts, is not;
// junk never makes a photo done that no line names; and the reader never
// fails on a file whose lines are all shorter than its limit.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "property.h"
#include "results/done_paths.h"
#include "results/result_line.h"

namespace {

using orv::batch::done_record;
using orv::batch::file_facts;
using orv::batch::photo_result;

struct record {
  std::string path;
  bool ok = false;
  std::optional<file_facts> file;
};

file_facts other_facts(const file_facts& facts, int which) {
  file_facts other = facts;
  if (which == 0) other.size += 1;
  if (which == 1) other.mtime_seconds ^= 1;
  if (which == 2) other.mtime_nanoseconds = other.mtime_nanoseconds == 0 ? 1 : other.mtime_nanoseconds - 1;
  return other;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<record> records;
  std::string content;
  bool junk_names_ok = false;
  std::optional<std::size_t> last_line_of;  // the record written last, when no junk came after it
  while (input.remaining_bytes() > 0 && records.size() < 16) {
    if (input.ConsumeBool()) {
      // A line of any bytes, as a crash or another program may have left.
      std::string junk = input.ConsumeRandomLengthString(256);
      for (char& c : junk) {
        if (c == '\n') c = ' ';
      }
      if (junk.find("ok") != std::string::npos) junk_names_ok = true;
      content += junk + "\n";
      last_line_of.reset();
      continue;
    }
    record written;
    written.ok = input.ConsumeBool();
    if (input.ConsumeBool()) {
      // Times within the years a line can write, so that the facts are whole.
      written.file = file_facts{input.ConsumeIntegral<std::uint64_t>(),
                                input.ConsumeIntegralInRange<std::int64_t>(-62'167'219'200, 253'402'300'799),
                                input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999)};
    }
    written.path = input.ConsumeRandomLengthString(128);
    photo_result result;
    result.path = written.path;
    result.status = written.ok ? orv::photo_status::ok : orv::photo_status::http_error;
    result.http_status = written.ok ? 200 : 503;
    result.error = written.ok ? "" : "busy";
    result.file = written.file;
    result.has_answer = true;
    result.answer = R"({"plate":"AB123CD"})";
    content += orv::batch::result_line(result);
    last_line_of = records.size();
    records.push_back(written);
  }
  const bool cut_last = input.ConsumeBool() && !content.empty();
  if (cut_last) content.pop_back();

  const int file = ::memfd_create("done", MFD_CLOEXEC);
  require(file >= 0, "a memory file is made");
  require(::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "the file is written");
  done_record done;
  std::string problem;
  const bool read = orv::batch::read_done_paths("/proc/self/fd/" + std::to_string(file), done, problem);
  ::close(file);
  require(read, "a file of short lines is read");
  require(done.ends_mid_line == cut_last, "a last line without its line end is known as such");

  for (std::size_t i = 0; i < records.size(); ++i) {
    const record& one = records[i];
    // The last line, cut before its line end, counts for nothing.
    const bool counts = !(cut_last && last_line_of == i);
    bool ok_elsewhere = junk_names_ok;
    for (std::size_t j = 0; j < records.size(); ++j) {
      if (j != i && records[j].path == one.path && records[j].ok) ok_elsewhere = true;
    }
    if (ok_elsewhere) continue;
    if (one.file) {
      const bool found = orv::batch::is_done(done, one.path, one.file);
      require(found == (one.ok && counts), "an ok record with facts is found with them, and nothing else is");
      for (int which = 0; which < 3; ++which) {
        require(!orv::batch::is_done(done, one.path, other_facts(*one.file, which)),
                "a record is not found for a file of other facts");
      }
      require(!orv::batch::is_done_by_path(done, one.path), "a record with facts does not match by path alone");
    } else {
      require(orv::batch::is_done_by_path(done, one.path) == (one.ok && counts),
              "an ok record without facts is found by its path, and nothing else is");
    }
  }
  std::string never = "\x01";
  for (const record& one : records) never += one.path;
  bool named = false;
  for (const record& one : records) named = named || one.path == never;
  if (!junk_names_ok && !named) {
    require(!orv::batch::is_done_by_path(done, never), "a path no line names is not done");
  }
  return 0;
}
