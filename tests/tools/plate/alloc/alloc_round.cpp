// One round of the allocation-failure test: sends the image the way orv-plate
// does, with libcurl's allocation number N failing, then reports whether that
// allocation came up and how many there were. Each round is a process of its
// own, so no round inherits another's state.
//
//   alloc_round FAIL_AT REPORT_FILE IMAGE
//
// ORV_ACCESS_TOKEN and ORV_HOST come from the environment as for the client;
// the exit status is the client's.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "failing_allocator.h"
#include "plate_request.h"
#include "config/environment.h"

using orv::detail::load_settings;

namespace {

constexpr int usage_status = 64;

bool write_report(const char* path) {
  std::FILE* report = std::fopen(path, "w");
  if (report == nullptr) return false;
  const bool written = std::fprintf(report, "%d %zu\n", failure_was_hit() ? 1 : 0, allocations_made()) > 0;
  return std::fclose(report) == 0 && written;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: alloc_round FAIL_AT REPORT_FILE IMAGE\n", stderr);
    return usage_status;
  }
  char* end = nullptr;
  const unsigned long long fail_at = std::strtoull(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0') {
    std::fputs("alloc_round: FAIL_AT must be a number\n", stderr);
    return usage_status;
  }
  if (!install_failing_allocator(static_cast<std::size_t>(fail_at))) {
    std::fputs("alloc_round: libcurl refused the memory functions\n", stderr);
    return usage_status;
  }

  std::string problem;
  auto settings = load_settings(problem);
  if (!settings) {
    std::fprintf(stderr, "alloc_round: %s\n", problem.c_str());
    return usage_status;
  }
  const int status = lincesePlate(settings->access_token, argv[3]);

  curl_global_cleanup();
  if (!write_report(argv[2])) {
    std::fputs("alloc_round: cannot write the report\n", stderr);
    return usage_status;
  }
  return status;
}
