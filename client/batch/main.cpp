#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "exit_status.h"
#include "options/options.h"
#include "orv/version.h"
#include "plan.h"
#include "results/output.h"
#include "results/progress.h"
#include "results/result_line.h"
#include "run/batch_run.h"
#include "run/signal_watch.h"
#include "secret_holding.h"
#include "source/photo_source.h"
#include "stop_signals.h"
#include "store/postgres_target.h"
#include "support/event_fd.h"

namespace {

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

int fail_usage(const std::string& problem) {
  std::fprintf(stderr, "orv-plate-batch: %s\n", orv::batch::error_line(problem).c_str());
  return exit_status::usage;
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

int exit_status_of(const orv::batch::batch_plan& plan, const orv::batch::batch_outcome& outcome) {
  if (outcome.interrupted) return exit_status::interrupted;
  if (plan.store != nullptr && plan.store->database_away() && outcome.output_problem.empty()) {
    return exit_status::database_away;
  }
  if (!outcome.output_problem.empty() || !outcome.store_problem.empty() || outcome.counts.failed() != 0) {
    return exit_status::not_all_ok;
  }
  return exit_status::ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  block_stop_signals();
  hold_secrets_undumpable();
  keep_freed_memory_for_reuse();
  hold_closed_descriptor(STDIN_FILENO);
  hold_closed_descriptor(STDERR_FILENO);
  std::string problem;
  const auto options = orv::batch::parse_options(argc, argv, problem);
  // A password in --db is seen by everyone on the machine in the process
  // list for as long as the run lasts; the moments before this are why the
  // README recommends ~/.pgpass instead.
  orv::batch::hide_database_passwords(argc, argv);
  if (!options) return fail_usage(problem + " (see --help)");
  if (options->help) {
    std::fputs(orv::batch::usage_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? exit_status::ok : exit_status::not_all_ok;
  }
  if (options->version) {
    std::printf("orv-plate-batch %s\n", ORV_VERSION);
    return std::fflush(stdout) == 0 ? exit_status::ok : exit_status::not_all_ok;
  }

  // Until everything the run needs is there, a signal ends the tool at once,
  // before anything is sent.
  std::unique_ptr<orv::batch::batch_plan> plan;
  run_ended_by_stop_signals([&] { plan = orv::batch::make_plan(*options, problem); });
  if (!plan) return fail_usage(problem);

  // From here on an interrupt ends the run with its summary, also one that
  // comes while the photos are still being listed.
  orv::batch::signal_watch signals;
  // A reader that goes away must end the run with a message, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (!orv::batch::end_cut_line(*plan, problem)) {
    std::fprintf(stderr, "orv-plate-batch: cannot write to standard output: %s\n", problem.c_str());
    return exit_status::not_all_ok;
  }
  orv::batch::photo_source photos(std::move(plan->sources));

  // Told by a second signal: from then on standard output and error are
  // written only while they take bytes.
  const orv::detail::event_fd give_up_writes;
  const orv::batch::batch_outcome outcome =
      orv::batch::run_batch(plan->client, plan->output, photos, plan->follow, signals, give_up_writes, *plan->keeping);
  if (!outcome.setup_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", orv::batch::error_line(outcome.setup_problem).c_str());
    return exit_status::not_all_ok;
  }
  if (!outcome.output_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", orv::batch::error_line(outcome.output_problem).c_str());
  }
  if (!outcome.store_problem.empty()) {
    std::fprintf(stderr, "orv-plate-batch: %s\n", orv::batch::error_line(outcome.store_problem).c_str());
  }
  const std::string summary =
      orv::batch::summary_line(outcome.counts, plan->first_token_seconds + outcome.elapsed_seconds);
  std::string ignored;
  orv::batch::write_whole_unless(STDERR_FILENO, summary, give_up_writes.fd(), ignored);
  return exit_status_of(*plan, outcome);
}
