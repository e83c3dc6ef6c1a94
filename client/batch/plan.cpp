#include "plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command_line.h"
#include "config/settings.h"
#include "first_token.h"
#include "results/move_done.h"
#include "results/output.h"
#include "results/result_line.h"
#include "store/postgres_target.h"
#include "support/long_path.h"
#include "test_hooks.h"
#include "token/cache_directory.h"
#include "token/token_text.h"

namespace orv::batch {

namespace {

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

// What is wrong with the descriptors and paths the run would use, before
// anything else is done; empty when nothing is.
std::string place_problem(const batch_options& options) {
  // With standard output closed the result lines would go into a connection
  // just the same, and to /dev/null they would be lost.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    return "standard output is closed; the result lines would have nowhere to go";
  }
  // A directory to follow that is not there would be watched for nothing,
  // a run that looks healthy and sends nothing.
  if (options.follow) {
    for (const std::string& path : options.paths) {
      struct stat status {};
      if (orv::detail::stat_long_path(path, status, 0) != 0) {
        return "--follow: cannot watch '" + path + "': " + std::strerror(errno);
      }
      if (!S_ISDIR(status.st_mode)) return "--follow watches directories; '" + path + "' is not one";
    }
  }
  // "> FILE" has emptied the records before the tool could read them: the
  // run would send everything again, and the records be lost for good.
  if (!options.skip_done.empty() && writes_to(STDOUT_FILENO, options.skip_done) &&
      (::fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) == 0) {
    return "standard output is the --skip-done file '" + options.skip_done +
           "' but not opened for appending, so it was emptied before the run; append with >> instead of >";
  }
  return {};
}

void set_transfers(const batch_options& options, orv::client_options& client) {
  client.connect_timeout = whole_milliseconds(options.connect_timeout);
  client.attempt_timeout = whole_milliseconds(options.timeout);
  // The lines and rows are kept and passed on: a token quoted back in an
  // answer would be kept with them.
  client.conceal_token_in_answers = true;
  client.jobs = options.jobs;
  client.rate = options.rate;
  client.retries = options.retry.retries;
  client.retry_all = options.retry.retry_all;
  client.retry_budget = options.retry_budget;
  client.max_encoded_bytes = options.max_encoded_bytes;
  client.answer_error_members = options.answer_error_members;
  client.retry_answer_errors = options.retry_answer_errors;
  // A watch under systemd has nothing better to do than wait for the
  // endpoint to come back; a finite run ends its photos after a while.
  if (options.token_wait) {
    client.token_wait = whole_milliseconds(*options.token_wait);
  } else if (options.follow) {
    client.token_wait.reset();
  }
}

reporter::settings output_settings(const batch_options& options) {
  reporter::settings output;
  output.show_progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  output.lines_on_progress_terminal = output.show_progress && ::isatty(STDOUT_FILENO) == 1;
  output.status_every_seconds = options.status_every.value_or(options.follow ? 300.0 : 0.0);
  test_hooks::bend_failing_window(output.failing_window_seconds);
  return output;
}

// Whether results can be kept and photos moved is known before anything
// is sent.
bool open_keeping(const batch_options& options, batch_plan& plan, std::string& problem) {
  if (is_postgres_target(options.db)) {
    const postgres_tls tls = postgres_tls_defaults(options.db, postgres_ca_bundle());
    if (!tls.warning.empty()) print_warnings("orv-plate-batch", {tls.warning});
  }
  if (!options.db.empty()) {
    store_settings settings;
    settings.host_name = host_name();
    settings.db_wait = whole_milliseconds(options.db_wait);
    settings.lease = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(options.db_lease)));
    settings.same_content_once = options.same_content_once;
    settings.reads = options.plate.has_value() || !options.cameras.empty();
    plan.store = open_result_store(options.db, settings, problem);
    if (!plan.store) return false;
  }
#ifdef ORV_WITH_POSTGRES
  // The fleet's quota is a row beside the results; every attempt, retries
  // included, waits for one of its slots.
  if (options.fleet_rate > 0) {
    const std::string name = options.fleet_quota.empty() ? plan.client.host : options.fleet_quota;
    plan.quota = fleet_quota::open(options.db, name, options.fleet_rate, problem);
    if (!plan.quota) return false;
    plan.client.start_permit = [slots = plan.quota.get()](std::chrono::milliseconds& ask_again_in) {
      return slots->take(ask_again_in);
    };
  }
#endif
  if (!options.move_done.empty()) {
    problem = move_done_problem(options.move_done, options.paths);
    if (!problem.empty()) return false;
  }
  result_keeping::settings keeping;
  keeping.store = plan.store.get();
  keeping.move_done = options.move_done;
  keeping.roots = options.paths;
  keeping.same_content_once = options.same_content_once;
  plan.keeping = std::make_unique<result_keeping>(std::move(keeping));
  return true;
}

// With --camera or --plate, what each result is read for: the watch lists
// are read here, so that one that cannot be used stops the run before
// anything is sent.
bool open_reading(const batch_options& options, batch_plan& plan, std::string& problem) {
  if (!options.plate && options.cameras.empty()) return true;
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& path : options.paths) {
    std::string camera;
    for (const auto& [name, directory] : options.cameras) {
      if (directory == path) camera = name;
    }
    roots.emplace_back(path, camera);
  }
  std::optional<read_layout> layout;
  std::unique_ptr<watch_lists> lists;
  if (options.plate) {
    std::string ignored;  // the options were checked
    layout.emplace();
    layout->plate = *answer_pointer::parse(*options.plate, ignored);
    for (const auto& [name, pointer] : options.fields) {
      layout->fields.emplace_back(name, *answer_pointer::parse(pointer, ignored));
    }
    if (!options.watch_lists.empty()) {
      const auto tell = [](const std::string& text) {
        std::string ignored_problem;
        write_whole(STDERR_FILENO, "orv-plate-batch: " + error_line(text) + "\n", ignored_problem);
      };
      lists = watch_lists::open(options.watch_lists,
                                static_cast<half_edits>(options.match_distance * half_edits_per_edit), tell, problem);
      if (!lists) {
        problem = "--watch: " + error_line(problem);
        return false;
      }
    }
  }
  plan.reading = std::make_unique<plate_reading>(camera_names(std::move(roots)), std::move(layout), std::move(lists));
  return true;
}

}  // namespace

std::unique_ptr<batch_plan> make_plan(const batch_options& options, std::string& problem) {
  problem = place_problem(options);
  if (!problem.empty()) return nullptr;
  auto plan = std::make_unique<batch_plan>();
  plan->follow = options.follow;
  if (!open_reading(options, *plan, problem)) return nullptr;

  // ORV_ACCESS_TOKEN, or client credentials and the token cache, read and
  // checked as every tool does.
  std::optional<orv::client_options> client = orv::client_options::from_environment(problem);
  if (!client) return nullptr;
  plan->client = std::move(*client);
  report_token_cache(plan->client.token_cache);
  if (plan->client.access_token.empty()) warn_when_token_cache_has_no_place("orv-plate-batch");
  set_transfers(options, plan->client);
  // The run's time counts from here: waiting for the first token is part of it.
  const auto first_token_asked = std::chrono::steady_clock::now();
  if (!share_first_token(plan->client, options.follow, problem)) return nullptr;
  plan->first_token_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_token_asked).count();

  // A FIFO named here waits for its writer; until the run starts a signal
  // still ends the tool at once.
  if (!options.skip_done.empty() && !read_done_paths(options.skip_done, plan->done, problem)) return nullptr;
  if (!open_keeping(options, *plan, problem)) return nullptr;

  plan->ends_cut_line = plan->done.ends_mid_line && writes_to(STDOUT_FILENO, options.skip_done);
  plan->output = output_settings(options);
  plan->output.reading = plan->reading.get();
  plan->output.csv = options.csv;
  plan->sources.arguments = options.paths;
  plan->sources.list_input = STDIN_FILENO;
  plan->sources.null_separated = options.null_separated;
  plan->sources.follow = options.follow;
  plan->sources.retry_all = options.retry.retry_all;
  plan->sources.follow_links = options.follow_links;
  plan->sources.done = &plan->done;
  problem.clear();
  return plan;
}

bool end_cut_line(const batch_plan& plan, std::string& problem) {
  return !plan.ends_cut_line || write_whole(STDOUT_FILENO, "\n", problem);
}

}  // namespace orv::batch
