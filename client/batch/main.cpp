#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/batch_run.h"
#include "token/cache_directory.h"
#include "results/done_paths.h"
#include "results/move_done.h"
#include "support/long_path.h"
#include "options/options.h"
#include "orv/version.h"
#include "results/output.h"
#include "source/photo_source.h"
#include "config/settings.h"
#include "results/result_keeping.h"
#include "run/signal_watch.h"
#include "store/postgres_target.h"
#include "store/result_store.h"
#ifdef ORV_WITH_POSTGRES
#include "store/fleet_quota.h"
#include "store/postgres_link.h"
#endif
#include "command_line.h"
#include "exit_status.h"
#include "first_token.h"
#include "secret_holding.h"
#include "token/token_text.h"

namespace orv::batch {
namespace {

constexpr int exit_all_ok = exit_status::ok;
constexpr int exit_usage = exit_status::usage;
constexpr int exit_not_all_ok = exit_status::not_all_ok;
constexpr int exit_interrupted = exit_status::interrupted;
constexpr int exit_database_away = exit_status::database_away;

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
// together last no longer than --timeout. A watch started while the
// endpoint fails in a way that may pass (a unit restarted during an outage)
// does not stop for it: its photos wait for a token, as they do when the
// endpoint fails later, and say so.
bool share_first_token(const orv::client_options& client, bool follow, std::string& problem) {
  if (!client.access_token.empty() || client.token_cache.empty()) return true;
  const orv::detail::token_settings settings{client.host,
                                             {client.client_id, client.client_secret, client.client_auth},
                                             {true, client.token_cache},
                                             {client.ca_bundle, client.connect_timeout, client.attempt_timeout}};
  const orv::detail::obtained_token obtained = obtain_token_for_tool("orv-plate-batch", settings, false);
  problem = obtained.problem;
  return !obtained.token.empty() || (follow && obtained.transient);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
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
}  // namespace orv::batch

int main(int argc, char* argv[]) {
  using namespace orv::batch;
  hold_secrets_undumpable();
  keep_freed_memory_for_reuse();
  hold_closed_descriptor(STDIN_FILENO);
  hold_closed_descriptor(STDERR_FILENO);
  std::string problem;
  const auto options = parse_options(argc, argv, problem);
  // A password in --db is seen by everyone on the machine in the process
  // list for as long as the run lasts; the moments before this are why the
  // README recommends ~/.pgpass instead.
  hide_database_passwords(argc, argv);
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
  // A directory to follow that is not there would be watched for nothing,
  // a run that looks healthy and sends nothing.
  if (options->follow) {
    for (const std::string& path : options->paths) {
      struct stat status {};
      if (orv::detail::stat_long_path(path, status, 0) != 0) {
        return fail_usage("--follow: cannot watch '" + path + "': " + std::strerror(errno));
      }
      if (!S_ISDIR(status.st_mode)) return fail_usage("--follow watches directories; '" + path + "' is not one");
    }
  }
  // "> FILE" has emptied the records before the tool could read them: the
  // run would send everything again, and the records be lost for good.
  if (!options->skip_done.empty() && writes_to(STDOUT_FILENO, options->skip_done) &&
      (::fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0) {
    return fail_usage("standard output is the --skip-done file '" + options->skip_done +
                      "' but not opened for appending, so it was emptied before the run; append with >> instead of >");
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
  if (!share_first_token(*client, options->follow, problem)) return fail_usage(problem);
  const double first_token_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_token_asked).count();

  // Read before the signals are taken over: a FIFO named here waits for
  // its writer, and until then an interrupt must still end the tool.
  done_record done;
  if (!options->skip_done.empty() && !read_done_paths(options->skip_done, done, problem)) {
    return fail_usage(problem);
  }

  // Whether results can be kept and photos moved is known before anything
  // is sent.
  std::unique_ptr<result_store> store;
  if (!options->db.empty()) {
    store_settings settings;
    settings.host_name = host_name();
    settings.db_wait = whole_milliseconds(options->db_wait);
    settings.lease = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(options->db_lease)));
    settings.same_content_once = options->same_content_once;
    store = open_result_store(options->db, settings, problem);
    if (!store) return fail_usage(problem);
  }
#ifdef ORV_WITH_POSTGRES
  // The fleet's quota is a row beside the results; every attempt, retries
  // included, waits for one of its slots.
  std::unique_ptr<fleet_quota> quota;
  if (options->fleet_rate > 0) {
    const std::string name = options->fleet_quota.empty() ? client->host : options->fleet_quota;
    quota = fleet_quota::open(options->db, name, options->fleet_rate, problem);
    if (!quota) return fail_usage(problem);
    client->start_permit = [slots = quota.get()](std::chrono::milliseconds& ask_again_in) {
      return slots->take(ask_again_in);
    };
  }
#endif
  if (!options->move_done.empty()) {
    problem = move_done_problem(options->move_done, options->paths);
    if (!problem.empty()) return fail_usage(problem);
  }
  result_keeping::settings keeping_settings;
  keeping_settings.store = store.get();
  keeping_settings.move_done = options->move_done;
  keeping_settings.roots = options->paths;
  keeping_settings.same_content_once = options->same_content_once;
  result_keeping keeping(std::move(keeping_settings));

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
  sources.follow_links = options->follow_links;
  sources.done = &done;
  photo_source photos(std::move(sources));

  client->jobs = options->jobs;
  client->rate = options->rate;
  client->retries = options->retry.retries;
  client->retry_all = options->retry.retry_all;
  client->retry_budget = options->retry_budget;
  client->max_encoded_bytes = options->max_encoded_bytes;
  client->answer_error_members = options->answer_error_members;
  client->retry_answer_errors = options->retry_answer_errors;
  // A watch under systemd has nothing better to do than wait for the
  // endpoint to come back; a finite run ends its photos after a while.
  if (options->token_wait) {
    client->token_wait = whole_milliseconds(*options->token_wait);
  } else if (options->follow) {
    client->token_wait.reset();
  }

  // Told by a second signal: from then on standard output and error are
  // written only while they take bytes.
  const orv::detail::event_fd give_up_writes;
  reporter::settings output;
  output.show_progress = !options->quiet && ::isatty(STDERR_FILENO) == 1;
  output.lines_on_progress_terminal = output.show_progress && ::isatty(STDOUT_FILENO) == 1;
  output.status_every_seconds = options->status_every.value_or(options->follow ? 300.0 : 0.0);
  if (const char* window = std::getenv("ORV_BATCH_TEST_FAILING_WINDOW")) {
    // Set by the tests, which cannot wait five minutes.
    output.failing_window_seconds = std::strtod(window, nullptr);
  }

  const batch_outcome outcome = run_batch(*client, output, photos, options->follow, signals, give_up_writes, keeping);
  if (!outcome.setup_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.setup_problem.c_str());
    return exit_not_all_ok;
  }
  if (!outcome.output_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.output_problem.c_str());
  }
  if (!outcome.store_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", outcome.store_problem.c_str());
  }
  const std::string summary = summary_line(outcome.counts, first_token_seconds + outcome.elapsed_seconds);
  std::string ignored;
  write_whole_unless(STDERR_FILENO, summary, give_up_writes.fd(), ignored);

  if (outcome.interrupted) return exit_interrupted;
  if (store != nullptr && store->database_away() && outcome.output_problem.empty()) return exit_database_away;
  if (!outcome.output_problem.empty() || !outcome.store_problem.empty() || outcome.counts.failed() != 0) {
    return exit_not_all_ok;
  }
  return exit_all_ok;
}
