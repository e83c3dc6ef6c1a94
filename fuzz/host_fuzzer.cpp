// The host setting, which goes into the request URL unencoded: a host that
// passes is made of the bytes a host and port may hold, with a port from 1
// to 65535 when there is one, and the setting's message agrees with the
// check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/settings.h"
#include "property.h"

namespace {

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

bool has_control_byte(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  const std::string problem = orv::detail::host_problem(host);
  require(problem.empty() == orv::detail::is_valid_host(host), "is_valid_host is host_problem's verdict");
  require(!has_control_byte(problem), "the reason is one line of printable text");
  if (!host.empty()) {
    require(orv::detail::host_setting_problem(host).empty() == problem.empty(), "the setting's message agrees");
  }
  if (!problem.empty()) return 0;

  for (const char c : host) require(host_byte(c), "a good host holds only name, address and port bytes");
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port = host.substr(colon + 1);
    require(!port.empty() && port.size() <= 5, "a port of 1 to 5 digits");
    for (const char c : port) require(c >= '0' && c <= '9', "a port of digits only");
    const long number = std::stol(port);
    require(number >= 1 && number <= 65535, "a port from 1 to 65535");
  }
  const std::size_t name_end = colon != std::string::npos && (bracket == std::string::npos || colon > bracket)
                                   ? colon : host.size();
  if (host.front() != '[') require(name_end <= 253, "a name of 253 bytes at most");
  return 0;
}
