// Writes the CSV header and the rows of one photo at PATH that ended with
// ERROR (ok when empty), from CAMERA, whose reads are the PLATE LABEL pairs
// that follow ("-" for a read that matched no entry).
#include <cstdio>
#include <string>

#include "results/csv_rows.h"

int main(int argc, char* argv[]) {
  if (argc < 4 || (argc - 4) % 2 != 0) {
    std::fputs("usage: csv_rows_filter PATH ERROR CAMERA [PLATE LABEL]...\n", stderr);
    return 1;
  }
  orv::batch::photo_result result;
  result.path = argv[1];
  result.error = argv[2];
  result.status = result.error.empty() ? orv::photo_status::ok : orv::photo_status::http_error;
  result.http_status = result.error.empty() ? 200 : 503;
  result.at_unix_ms = 1798165267123;
  result.camera = argv[3];
  result.reads.emplace();
  for (int i = 4; i < argc; i += 2) {
    orv::batch::decided_read read;
    read.read.plate = argv[i];
    read.read.normalized = std::string(argv[i]) + "!";
    if (std::string(argv[i + 1]) != "-") read.watch = orv::batch::read_watch{argv[i + 1], "E", 0};
    result.reads->push_back(read);
  }
  const std::string text = orv::batch::csv_header() + orv::batch::csv_rows(result);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
