// The password of a --db setting is never shown: for any text that libpq
// takes as a connection string (a URI or key=value pairs) with a password,
// the redacted text, read by libpq again, holds that password no more; and
// a password given by name is gone from any text it is redacted out of.
// libpq's own parser, PQconninfoParse, is the judge of what the password is.
#include <fuzzer/FuzzedDataProvider.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "property.h"
#include "store/postgres_target.h"

namespace {

// The password libpq finds in `text`; nothing when libpq refuses the text.
std::optional<std::string> password_in(const std::string& text) {
  char* problem = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &problem);
  PQfreemem(problem);
  if (options == nullptr) return std::nullopt;
  std::string password;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) password = option->val;
  }
  PQconninfoFree(options);
  return password;
}

// A password of stars alone is what the redaction writes: it cannot be told
// from its own mark.
bool only_stars(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '*'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string named = input.ConsumeRandomLengthString(16);
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (text.find('\0') != std::string::npos) return 0;  // no C string holds it

  if (const std::optional<std::string> password = password_in(text); password && !password->empty() &&
                                                                      !only_stars(*password)) {
    for (const std::string& given : {std::string(), *password}) {
      const std::string shown = orv::batch::redact_password(text, given);
      const std::optional<std::string> left = password_in(shown);
      require(!left || *left != *password, "the redacted text holds the password libpq finds in it no more");
    }
    const std::optional<std::string> left = password_in(orv::batch::redacted_target(text));
    require(!left || *left != *password, "the redacted target holds the password libpq finds in it no more");
    // As the process list shows the argument once it is overwritten.
    std::string argument = text;
    char program[] = "orv-plate-batch";
    char option[] = "--db";
    char* argv[] = {program, option, argument.data(), nullptr};
    orv::batch::hide_database_passwords(3, argv);
    const std::optional<std::string> listed = password_in(argv[2]);
    require(!listed || *listed != *password, "the process list holds the password no more");
  }
  if (!named.empty()) {
    // A password with stars may meet the mark's own stars again; it must
    // still end.
    const std::string shown = orv::batch::redact_password(text, named);
    if (named.find('*') == std::string::npos) {
      require(shown.find(named) == std::string::npos, "a password given by name is gone from the text");
    }
  }
  return 0;
}
