#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "plate_request.h"
#include "config/environment.h"
#include "exit_status.h"
#include "first_token.h"
#include "secret_holding.h"
#include "stop_signals.h"

using orv::detail::environment_value;
using orv::detail::load_settings;

namespace {

constexpr long http_unauthorized = 401;

// The token step comes first and alone: when it fails, nothing goes to the
// recognition endpoint. A 401 from that endpoint is printed like any answer,
// and the token it refused is taken out of the cache, so that the next run
// of any tool obtains a new one instead of sending it again.
int recognize_with_obtained_token(const char* path) {
  std::string problem;
  const std::optional<orv::detail::token_settings> settings = load_tool_token_settings(problem);
  if (!settings) {
    std::fprintf(stderr, "orv-plate: %s\n", problem.c_str());
    return exit_status::usage;
  }
  warn_when_token_cache_has_no_place("orv-plate");
  orv::detail::obtained_token obtained = obtain_token_for_tool("orv-plate", *settings, false);
  if (obtained.token.empty()) {
    std::fprintf(stderr, "orv-plate: %s\n", obtained.problem.c_str());
    return exit_status::not_sent;
  }
  const int status = lincesePlate(obtained.token, path);
  if (last_response_status() == http_unauthorized) {
    std::vector<std::string> warnings;
    orv::detail::forget_refused_token(*settings, obtained.token, warnings);
    print_warnings("orv-plate", warnings);
  }
  return status;
}

int run_tool(int argc, char* argv[]) {
  hold_secrets_undumpable();
  // A reader that goes away (`orv-plate car.jpg | head -c 10`) must make the
  // next write fail, ending in status 2, not end the process by a signal.
  // libcurl ignores SIGPIPE only inside a transfer and restores what it
  // found, so the code line after it would still be fatal without this.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc <= 1) {
    // The usage line: "usage: PROGRAM PLATE-IMAGE-PATH".
    std::printf("用法: %s 车牌图片路径\n", argc == 1 ? argv[0] : "orv-plate");
    std::fflush(stdout);
    return exit_status::usage;
  }

  // A connection opened later takes the lowest free descriptor: with standard
  // output closed, the answer would be written into the connection itself.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    std::fputs("orv-plate: standard output is closed; the answer would have nowhere to go\n", stderr);
    return exit_status::usage;
  }

  std::string problem;
  // A token given is used as it is; only without one do client credentials
  // come into play.
  if (orv::detail::obtains_tokens_from_environment()) {
    return recognize_with_obtained_token(argv[1]);
  }
  auto settings = load_settings(problem);
  if (!settings) {
    // Neither a token nor client credentials: the message names both ways.
    if (environment_value("ORV_ACCESS_TOKEN").empty()) problem = orv::detail::no_credentials_message;
    std::fprintf(stderr, "orv-plate: %s\n", problem.c_str());
    return exit_status::usage;
  }
  return lincesePlate(settings->access_token, argv[1]);
}

}  // namespace

int main(int argc, char* argv[]) { return main_ended_by_stop_signals(run_tool, argc, argv); }
