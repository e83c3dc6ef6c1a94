// orv-token: prints an access token obtained from client credentials, for
//
//   export ORV_ACCESS_TOKEN=$(orv-token)
//
// It reuses the cached token while it is good and asks the token endpoint
// for a new one otherwise. With --info it says where the token came from and
// when it expires instead, never the token; --renew asks for a new one
// whatever the cache holds; --forget removes the cached token. The client
// secret is printed nowhere. ORV_ACCESS_TOKEN is not read: this tool is how
// one is made.
//
// Exit status: 0 when done, 1 when no token could be had (or forgotten) and
// for wrong usage.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "command_line.h"
#include "exit_status.h"
#include "first_token.h"
#include "orv/version.h"
#include "config/environment.h"
#include "secret_holding.h"
#include "stop_signals.h"
#include "token_option_codes.h"
#include "tool_manual.h"

namespace {

const tool_manual::manual& page = tool_manual::token_manual();

// What parse gathers and main acts on. A time-out left at 0 never reaches the settings, because
// main copies only values above 0.
struct options {
  bool info = false;
  bool renew = false;
  bool forget = false;
  bool help = false;
  bool version = false;
  double timeout = 0;          // seconds; 0 for the tools' default
  double connect_timeout = 0;  // seconds; 0 for the tools' default
};

// On a usage error returns false with `problem` naming what is at fault.
bool parse(int argc, char* argv[], options& chosen, std::string& problem) {
  const std::string short_options = tool_manual::short_options(page);
  const std::vector<option> long_options = tool_manual::long_options(page);
  if (problem = long_option_problem(argc, argv, short_options.c_str(), long_options.data()); !problem.empty()) {
    return false;
  }
  optind = 0;
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1;) {
    switch (option) {
      case token_info_option:
        chosen.info = true;
        break;
      case token_renew_option:
        chosen.renew = true;
        break;
      case token_forget_option:
        chosen.forget = true;
        break;
      case token_timeout_option:
      case token_connect_timeout_option: {
        const char* name = option == token_timeout_option ? "--timeout" : "--connect-timeout";
        const std::optional<double> seconds = timeout_seconds(name, optarg, problem);
        if (!seconds) return false;
        (option == token_timeout_option ? chosen.timeout : chosen.connect_timeout) = *seconds;
        break;
      }
      case 'h':
        chosen.help = true;
        break;
      case token_version_option:
        chosen.version = true;
        break;
      case ':':
        problem = std::string("option ") + argv[optind - 1] + " needs a value";
        return false;
      default:
        problem = "unknown option " + (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]));
        return false;
    }
  }
  if (optind < argc) {
    problem = std::string("unexpected argument '") + argv[optind] + "': orv-token takes options only";
    return false;
  }
  if (chosen.forget && (chosen.info || chosen.renew)) {
    problem = "--forget goes alone: it removes the cached token and obtains none";
    return false;
  }
  return true;
}

// Output is buffered, so a full disk may show only at the flush, and ferror also catches a write
// that failed earlier. Paths that print a result return through here, so that status 0 means the
// text was handed over.
int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("orv-token: cannot write to standard output\n", stderr);
    return exit_status::failure;
  }
  return exit_status::ok;
}

// Time 0 gives "1970-01-01T00:00:00Z", 20 characters, well within the buffer. A time that cannot
// be converted or does not fit gives "?" instead of ending the report.
std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "?";
  }
  return text;
}

// The seconds left are cut toward zero, so 90.9 s shows as 90, and they turn negative once the
// expiry has passed.
int print_info(const orv::detail::obtained_token& obtained) {
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(obtained.expires_at - std::chrono::system_clock::now());
  std::printf("from: %s\nexpires: %s (in %lld s)\n", obtained.from_cache ? "cache" : "new request",
              utc_text(obtained.expires_at).c_str(), static_cast<long long>(left.count()));
  if (obtained.lifetime_assumed) std::puts("lifetime: 1 hour assumed: the token endpoint's answer gave no expires_in");
  return finish_output();
}

int run_tool(int argc, char* argv[]) {
  hold_secrets_undumpable();
  options chosen;
  std::string problem;
  if (!parse(argc, argv, chosen, problem)) {
    std::fprintf(stderr, "orv-token: %s (see --help)\n", problem.c_str());
    return exit_status::usage;
  }
  if (chosen.help) {
    std::fputs(tool_manual::help_text(page).c_str(), stdout);
    return finish_output();
  }
  if (chosen.version) {
    std::printf("orv-token %s\n", ORV_VERSION);
    return finish_output();
  }

  if (!orv::detail::names_client_credentials(orv::detail::credential_variables_from_environment())) {
    // This tool makes a token: one given in ORV_ACCESS_TOKEN is no way to it.
    std::fprintf(stderr,
                 "orv-token: ORV_CLIENT_ID and ORV_CLIENT_SECRET are not set: orv-token obtains a token from the "
                 "client credentials (ORV_CLIENT_ID, and ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE)%s\n",
                 orv::detail::environment_value("ORV_ACCESS_TOKEN").empty()
                     ? ""
                     : "; ORV_ACCESS_TOKEN, which is set, is a token already and is not read");
    return exit_status::usage;
  }
  std::optional<orv::detail::token_settings> settings = load_tool_token_settings(problem);
  if (!settings) {
    std::fprintf(stderr, "orv-token: %s\n", problem.c_str());
    return exit_status::usage;
  }
  warn_when_token_cache_has_no_place("orv-token");
  if (chosen.timeout > 0) settings->transfer.timeout = whole_milliseconds(chosen.timeout);
  if (chosen.connect_timeout > 0) settings->transfer.connect_timeout = whole_milliseconds(chosen.connect_timeout);
  if (chosen.forget) {
    std::vector<std::string> warnings;
    const bool forgotten = orv::detail::forget_token(*settings, problem, warnings);
    print_warnings("orv-token", warnings);
    if (!forgotten) {
      std::fprintf(stderr, "orv-token: %s\n", problem.c_str());
      return exit_status::failure;
    }
    return exit_status::ok;
  }
  const orv::detail::obtained_token obtained = obtain_token_for_tool("orv-token", *settings, chosen.renew);
  if (obtained.token.empty()) {
    std::fprintf(stderr, "orv-token: %s\n", obtained.problem.c_str());
    return exit_status::failure;
  }
  if (chosen.info) return print_info(obtained);
  std::printf("%s\n", obtained.token.c_str());
  return finish_output();
}

}  // namespace

int main(int argc, char* argv[]) { return main_ended_by_stop_signals(run_tool, argc, argv); }
