#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "done_paths.h"
#include "options.h"
#include "orv/version.h"
#include "output.h"
#include "photo_list.h"
#include "settings.h"
#include "signal_watch.h"
#include "token_text.h"
#include "transfer_loop.h"

namespace {

constexpr int exit_all_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_not_all_ok = 2;
constexpr int exit_interrupted = 130;

// A connection opened later takes the lowest free descriptor: with standard
// input or error closed it would take their place, and the summary would be
// written into the connection. /dev/null holds the place instead.
void hold_closed_descriptor(int fd) {
  if (::fcntl(fd, F_GETFD) != -1) return;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd != -1 && null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

// Whether `fd` is open on the file at `path`.
bool writes_to(int fd, const std::string& path) {
  struct stat out {}, file {};
  return ::fstat(fd, &out) == 0 && ::stat(path.c_str(), &file) == 0 && out.st_dev == file.st_dev &&
         out.st_ino == file.st_ino;
}

int fail_usage(const std::string& problem) {
  std::fprintf(stderr, "orv-plate-batch: %s\n", problem.c_str());
  return exit_usage;
}

// Owns libcurl's global state for the run.
struct curl_library {
  bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  ~curl_library() { curl_global_cleanup(); }
};

}  // namespace

int main(int argc, char* argv[]) {
  hold_closed_descriptor(STDIN_FILENO);
  hold_closed_descriptor(STDERR_FILENO);
  std::string problem;
  const auto options = parse_options(argc, argv, problem);
  if (!options) return fail_usage(problem + " (see --help)");
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? exit_all_ok : exit_not_all_ok;
  }
  if (options->version) {
    std::printf("orv-plate-batch %s\n", ORV_VERSION);
    return std::fflush(stdout) == 0 ? exit_all_ok : exit_not_all_ok;
  }

  // With standard output closed the result lines would go into a connection
  // just the same, and to /dev/null they would be lost.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    return fail_usage("standard output is closed; the result lines would have nowhere to go");
  }
  const auto settings = load_settings(problem);
  if (!settings) return fail_usage(problem);

  // From here on an interrupt ends the run with its summary, also one that
  // comes while the photos are still being listed.
  signal_watch signals;

  done_record done;
  if (!options->skip_done.empty() && !read_done_paths(options->skip_done, done, problem)) {
    return fail_usage(problem);
  }

  // A reader that goes away must end the run with a message, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  if (done.ends_mid_line && writes_to(STDOUT_FILENO, options->skip_done)) {
    // Appending to the file of a run that was cut off mid-line: the first
    // new line would be glued to the fragment and both lost to the next
    // resume, so the fragment gets its line end first.
    if (!write_whole(STDOUT_FILENO, "\n", problem)) {
      std::fprintf(stderr, "orv-plate-batch: cannot write to standard output: %s\n", problem.c_str());
      return exit_not_all_ok;
    }
  }

  std::vector<photo_entry> photos =
      collect_photos({options->paths, STDIN_FILENO, options->null_separated, signals.fd()});
  const std::size_t skipped = remove_done(photos, done.paths);

  const curl_library curl;
  if (!curl.ready) {
    std::fputs("orv-plate-batch: cannot initialise libcurl\n", stderr);
    return exit_not_all_ok;
  }

  batch_settings batch;
  batch.url = "https://" + settings->host + "/rest/2.0/ocr/v1/license_plate?" + std::string(token_query_key) +
              settings->access_token;
  batch.token = settings->access_token;
  batch.ca_bundle = settings->ca_bundle;
  batch.jobs = options->jobs;
  batch.rate = options->rate;
  batch.retry = options->retry;
  batch.connect_timeout = options->connect_timeout;
  batch.timeout = options->timeout;
  batch.max_encoded_bytes = options->max_encoded_bytes;
  batch.show_progress = !options->quiet && ::isatty(STDERR_FILENO) == 1;
  batch.lines_on_progress_terminal = batch.show_progress && ::isatty(STDOUT_FILENO) == 1;

  const batch_outcome outcome = run_batch(batch, photos, skipped, signals);
  if (!outcome.setup_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.setup_problem.c_str());
    return exit_not_all_ok;
  }
  if (!outcome.output_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.output_problem.c_str());
  }
  const std::string summary = summary_line(outcome.counts, outcome.elapsed_seconds);
  std::string ignored;
  write_whole(STDERR_FILENO, summary, ignored);

  if (outcome.interrupted) return exit_interrupted;
  if (!outcome.output_problem.empty() || outcome.counts.failed() != 0) return exit_not_all_ok;
  return exit_all_ok;
}
