#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "batch_run.h"
#include "token/cache_directory.h"
#include "done_paths.h"
#include "options.h"
#include "orv/version.h"
#include "output.h"
#include "photo_source.h"
#include "config/settings.h"
#include "signal_watch.h"
#include "command_line.h"
#include "exit_status.h"
#include "first_token.h"
#include "secret_holding.h"
#include "token/token_text.h"

namespace {

constexpr int exit_all_ok = exit_status::ok;
constexpr int exit_usage = exit_status::usage;
constexpr int exit_not_all_ok = exit_status::not_all_ok;
constexpr int exit_interrupted = exit_status::interrupted;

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

// The engine reads and writes the token cache without a word; its state
// (a loose directory tightened, one that cannot be used) is told here, once.
void report_token_cache(const std::string& directory) {
  if (directory.empty()) return;
  std::vector<std::string> warnings;
  static_cast<void>(orv::detail::cache_directory::open(directory, warnings));
  print_warnings("orv-plate-batch", warnings);
}

// With client credentials and the token cache, the first token is had the
// way every tool has it: under the cache's lock, so that runs started
// together share one request, and before anything is sent, so that a
// refusal ends the run with one line. The engine then starts from the cache.
// It keeps the run's time-outs: the wait for the lock and the request
// together last no longer than --timeout.
bool share_first_token(const orv::client_options& client, std::string& problem) {
  if (!client.access_token.empty() || client.token_cache.empty()) return true;
  const orv::detail::token_settings settings{client.host,
                                             {client.client_id, client.client_secret, client.client_auth},
                                             {true, client.token_cache},
                                             {client.ca_bundle, client.connect_timeout, client.attempt_timeout}};
  const orv::detail::obtained_token obtained = obtain_token_for_tool("orv-plate-batch", settings, false);
  problem = obtained.problem;
  return !obtained.token.empty();
}

int fail_usage(const std::string& problem) {
  std::fprintf(stderr, "orv-plate-batch: %s\n", problem.c_str());
  return exit_usage;
}

// libcurl allocates every request an upload buffer as large as the photo's
// text and frees it when the request ends. By its usual thresholds glibc
// handed that memory back to the system each time, and the next buffer was
// faulted in again a page at a time: some 30 page faults for every photo of
// 100 KB. Freed memory is now kept for the next request, up to a bound.
void keep_freed_memory_for_reuse() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

int main(int argc, char* argv[]) {
  hold_secrets_undumpable();
  keep_freed_memory_for_reuse();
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
  // ORV_ACCESS_TOKEN, or client credentials and the token cache, read and
  // checked as every tool does.
  std::optional<orv::client_options> client = orv::client_options::from_environment(problem);
  if (!client) return fail_usage(problem);
  report_token_cache(client->token_cache);
  client->connect_timeout = whole_milliseconds(options->connect_timeout);
  client->attempt_timeout = whole_milliseconds(options->timeout);
  // The run's time counts from here: waiting for the first token is part of it.
  const auto first_token_asked = std::chrono::steady_clock::now();
  if (!share_first_token(*client, problem)) return fail_usage(problem);
  const double first_token_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_token_asked).count();

  // Read before the signals are taken over: a FIFO named here waits for
  // its writer, and until then an interrupt must still end the tool.
  done_record done;
  if (!options->skip_done.empty() && !read_done_paths(options->skip_done, done, problem)) {
    return fail_usage(problem);
  }

  // From here on an interrupt ends the run with its summary, also one that
  // comes while the photos are still being listed.
  signal_watch signals;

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

  photo_sources sources;
  sources.arguments = options->paths;
  sources.list_input = STDIN_FILENO;
  sources.null_separated = options->null_separated;
  sources.follow = options->follow;
  sources.done = &done;
  photo_source photos(std::move(sources));

  client->jobs = options->jobs;
  client->rate = options->rate;
  client->retries = options->retry.retries;
  client->retry_all = options->retry.retry_all;
  client->retry_budget = options->retry_budget;
  client->max_encoded_bytes = options->max_encoded_bytes;

  // Told by a second signal: from then on standard output and error are
  // written only while they take bytes.
  const orv::detail::event_fd give_up_writes;
  reporter::settings output;
  output.show_progress = !options->quiet && ::isatty(STDERR_FILENO) == 1;
  output.lines_on_progress_terminal = output.show_progress && ::isatty(STDOUT_FILENO) == 1;

  const batch_outcome outcome = run_batch(*client, output, photos, options->follow, signals, give_up_writes);
  if (!outcome.setup_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.setup_problem.c_str());
    return exit_not_all_ok;
  }
  if (!outcome.output_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.output_problem.c_str());
  }
  const std::string summary = summary_line(outcome.counts, first_token_seconds + outcome.elapsed_seconds);
  std::string ignored;
  write_whole_unless(STDERR_FILENO, summary, give_up_writes.fd(), ignored);

  if (outcome.interrupted) return exit_interrupted;
  if (!outcome.output_problem.empty() || outcome.counts.failed() != 0) return exit_not_all_ok;
  return exit_all_ok;
}
