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
// Exit status: 0 when done, 1 when no token could be had (or forgotten),
// 2 for wrong usage.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "orv/version.h"
#include "token/token_settings.h"

using orv::detail::load_token_settings;

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_text =
    "usage: orv-token [--info] [--renew] | --forget   (from ORV_HOST, ORV_CLIENT_ID and ORV_CLIENT_SECRET)\n"
    "  (none)     print a valid access token on standard output\n"
    "  --info     print where the token came from and when it expires, not the token\n"
    "  --renew    obtain a new token whatever the cache holds\n"
    "  --forget   remove the cached token\n"
    "  --help     this text\n"
    "  --version  the version\n";

struct options {
  bool info = false;
  bool renew = false;
  bool forget = false;
  bool help = false;
  bool version = false;
};

bool parse(int argc, char* argv[], options& chosen) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--info") {
      chosen.info = true;
    } else if (argument == "--renew") {
      chosen.renew = true;
    } else if (argument == "--forget") {
      chosen.forget = true;
    } else if (argument == "-h" || argument == "--help") {
      chosen.help = true;
    } else if (argument == "--version") {
      chosen.version = true;
    } else {
      return false;
    }
  }
  return !(chosen.forget && (chosen.info || chosen.renew));
}

int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("orv-token: cannot write to standard output\n", stderr);
    return exit_failure;
  }
  return 0;
}

std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "?";
  }
  return text;
}

int print_info(const orv::detail::obtained_token& obtained) {
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(obtained.expires_at - std::chrono::system_clock::now());
  std::printf("from: %s\nexpires: %s (in %lld s)\n", obtained.from_cache ? "cache" : "new request",
              utc_text(obtained.expires_at).c_str(), static_cast<long long>(left.count()));
  return finish_output();
}

}  // namespace

int main(int argc, char* argv[]) {
  options chosen;
  if (!parse(argc, argv, chosen)) {
    std::fputs(usage_text, stderr);
    return exit_usage;
  }
  if (chosen.help) {
    std::fputs(usage_text, stdout);
    return finish_output();
  }
  if (chosen.version) {
    std::printf("orv-token %s\n", ORV_VERSION);
    return finish_output();
  }

  std::string problem;
  const std::optional<orv::detail::token_settings> settings = load_token_settings(problem);
  if (!settings) {
    std::fprintf(stderr, "orv-token: %s\n", problem.c_str());
    return exit_failure;
  }
  if (chosen.forget) {
    std::vector<std::string> warnings;
    const bool forgotten = orv::detail::forget_token(*settings, problem, warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "orv-token: warning: %s\n", warning.c_str());
    if (!forgotten) {
      std::fprintf(stderr, "orv-token: %s\n", problem.c_str());
      return exit_failure;
    }
    return 0;
  }
  const orv::detail::obtained_token obtained = obtain_token_for_tool("orv-token", *settings, chosen.renew);
  if (obtained.token.empty()) {
    std::fprintf(stderr, "orv-token: %s\n", obtained.problem.c_str());
    return exit_failure;
  }
  if (chosen.info) return print_info(obtained);
  std::printf("%s\n", obtained.token.c_str());
  return finish_output();
}
