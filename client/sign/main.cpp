// orv-sign: signs one request and prints the headers that orv::sign adds, one
// "Name: value" line each, ready to be handed to curl -H:
//
//   export ORV_ACCESS_KEY=... ORV_SECRET_KEY=...
//   orv-sign GET 'https://host/v1/x?b=2'
//
// With --explain it prints after them, under their own headings, the
// canonical request and the auth prefix exactly as they were hashed, for
// whoever debugs a signature the service rejects. The secret key is printed
// nowhere.
//
// Send the request to exactly the URL that was signed: the path and the query
// are part of the signature. Exit status: 0 when the headers were printed, 1
// when a key is missing, an input cannot be signed or the usage is wrong.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <orv/orv.h>
#include <orv/version.h>

#include "command_line.h"
#include "exit_status.h"
#include "secret_holding.h"
#include "stop_signals.h"
#include "tool_manual.h"

namespace {

constexpr int exit_failure = exit_status::failure;
constexpr int exit_usage = exit_status::usage;

const tool_manual::manual& page = tool_manual::sign_manual();

// What a wrong command line gets on standard error: the help's usage line.
constexpr std::string_view usage_line =
    "usage: orv-sign [--explain] METHOD URL | -h | --help | --version   (keys from ORV_ACCESS_KEY and ORV_SECRET_KEY)";

// An empty key is refused like a missing one: signing with it would give a
// well-formed header that the service can only reject.
std::optional<std::string> key_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    std::cerr << "orv-sign: " << name << " is not set or is empty\n";
    return std::nullopt;
  }
  return std::string(value);
}

// The URL's host and the access key are printed inside header lines; a line
// break there would end the line early and smuggle in a header of its own.
bool holds_control_byte(std::string_view text) {
  for (const unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

int run_tool(int argc, char* argv[]) {
  hold_secrets_undumpable();
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::cout << tool_manual::help_text(page);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "orv-sign " << ORV_VERSION << '\n';
    return 0;
  }
  const bool explain = argc > 1 && std::string_view(argv[1]) == "--explain";
  const int first_operand = explain ? 2 : 1;
  // A METHOD or a URL never starts with "-": such an argument in their
  // place is an option this tool does not have.
  if (argc > first_operand && argv[first_operand][0] == '-' && argv[first_operand][1] != '\0') {
    const std::vector<option> long_options = tool_manual::long_options(page);
    std::string problem =
        long_option_problem(argc - first_operand + 1, argv + first_operand - 1, "", long_options.data());
    if (problem.empty()) problem = std::string(argv[first_operand]) + " does not go here";
    std::cerr << "orv-sign: " << problem << " (see --help)\n";
    return exit_usage;
  }
  if (argc != first_operand + 2) {
    std::cerr << usage_line << '\n';
    return exit_usage;
  }
  std::string method = argv[first_operand];
  std::string url = argv[first_operand + 1];

  // Both variables are checked before giving up, so one run names every
  // missing key.
  std::optional<std::string> access_key = key_from_environment("ORV_ACCESS_KEY");
  std::optional<std::string> secret_key = key_from_environment("ORV_SECRET_KEY");
  if (!access_key || !secret_key) {
    return exit_failure;
  }
  if (holds_control_byte(url)) {
    std::cerr << "orv-sign: the URL holds a control character\n";
    return exit_failure;
  }
  if (orv::get_host(url).empty()) {
    std::cerr << "orv-sign: the URL names no host\n";
    return exit_failure;
  }
  if (holds_control_byte(*access_key)) {
    std::cerr << "orv-sign: ORV_ACCESS_KEY holds a control character\n";
    return exit_failure;
  }

  orv::string_map params;
  orv::string_map headers;
  const orv::signing_texts texts = orv::sign_and_explain(method, url, params, headers, *access_key, *secret_key);

  // The order in which the signer adds them, not the map's order.
  for (const char* name : {"Host", "x-kiv-date", "authorization"}) {
    std::cout << name << ": " << headers[name] << '\n';
  }
  if (explain) {
    std::cout << "\ncanonical request:\n" << texts.canonical_request << "\nauth prefix:\n" << texts.auth_prefix << '\n';
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "orv-sign: cannot write the headers\n";
    return exit_failure;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) { return main_ended_by_stop_signals(run_tool, argc, argv); }
