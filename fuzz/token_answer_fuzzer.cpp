// The token endpoint's answer, as untrusted as any bytes off the network:
// whatever the status and body, read_token_answer gives a grant or a one-line
// problem, never both, and never shows the client secret.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "property.h"
#include "token/token_answer.h"
#include "token/token_check.h"
#include "token/token_request.h"

namespace {

constexpr const char* secret = "sec-ret-0123abcd";

bool has_control_byte(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the statuses an endpoint sends, sometimes any.
  static constexpr long statuses[] = {200, 400, 401, 500, 0, 204, 302};
  const long status = input.ConsumeBool() ? statuses[input.ConsumeIntegralInRange<std::size_t>(0, 6)]
                                          : input.ConsumeIntegral<int>();
  const std::string body = input.ConsumeRemainingBytesAsString();

  // The secret as the tools hold it: in a Basic pair beside the client id.
  static const orv::detail::redaction secrets =
      orv::detail::credentials_redaction({"client-7", secret, orv::client_authentication::basic});
  const auto answer = orv::detail::read_token_answer(status, body, secrets);
  require(answer.grant.has_value() != !answer.problem.empty(), "a grant or a problem, exactly one");
  if (answer.grant) {
    require(status == 200, "a grant only from HTTP 200");
    require(orv::detail::token_problem(answer.grant->access_token).empty(), "a granted token passes token_problem");
    require(answer.grant->lifetime.count() >= 1 && answer.grant->lifetime <= orv::detail::longest_token_lifetime,
            "a lifetime from 1 s to a year");
  } else {
    require(!has_control_byte(answer.problem), "the problem is one line of printable text");
    require(answer.problem.find(secret) == std::string::npos, "the problem never shows the client secret");
  }
  return 0;
}
