// Signs a request against an installed orv, the way a user's program would,
// and prints OK when the headers have the shape the scheme promises.
#include <cstdio>
#include <string>
#include <string_view>

#include <orv/orv.h>

#ifndef ORV_EXPECTED_VERSION
#error "ORV_EXPECTED_VERSION must name the installed orv release"
#endif

namespace {

// Counted rather than acted on at once, so one run reports every failed check before main returns
// 1.
int failures = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "orv_consumer: expected %s\n", what);
    ++failures;
  }
}

// Looks up without inserting, so that a check cannot add the entry it is
// looking for.
std::string value_of(const orv::string_map& map, const std::string& key) {
  const auto entry = map.find(key);
  return entry == map.end() ? std::string() : entry->second;
}

// True for an empty text too, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
  for (const char digit : text) {
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  std::string url = "https://host/v1/x?b=2";
  std::string access_key = "consumer-access-key";
  std::string secret_key = "consumer-secret-key";
  // Starts empty, so a "b" found later can only have come from the URL's query.
  orv::string_map params;
  orv::string_map headers;
  orv::sign("get", url, params, headers, access_key, secret_key);

  expect(std::string_view(ORV_VERSION) == ORV_EXPECTED_VERSION,
         "ORV_VERSION to name the installed release");
  expect(value_of(params, "b") == "2", "the query pair b=2 in the parameters");
  // Host, x-kiv-date and authorization, all added by sign to an empty map.
  expect(headers.size() == 3, "exactly three headers");
  expect(value_of(headers, "Host") == "host", "Host: host");

  const std::string date = value_of(headers, "x-kiv-date");
  // The size is tested first: it keeps date[4], date[10] and back() within the text when the
  // header is missing and date is empty.
  expect(date.size() == 20 && date[4] == '-' && date[10] == 'T' && date.back() == 'Z',
         "x-kiv-date to be a UTC time such as 2001-09-09T01:46:40Z");

  const std::string authorization = value_of(headers, "authorization");
  // The signed names are lower-cased but keep the map's order; authorization is absent because
  // sign lists them before setting it.
  const std::string prefix =
      "kiv-auth-v1/" + access_key + "/" + date + "/1800/host;x-kiv-date/";
  const bool has_prefix = authorization.compare(0, prefix.size(), prefix) == 0;
  // has_prefix comes first because substr throws when the text is shorter than the prefix. The 64
  // digits are the 32 bytes of a SHA-256 digest, two digits each.
  expect(has_prefix && authorization.size() == prefix.size() + 64 &&
             is_lower_hex(std::string_view(authorization).substr(prefix.size())),
         "authorization to be the auth prefix, the signed headers and 64 hex digits");

  for (const auto& header : headers) {
    expect(header.second.find(secret_key) == std::string::npos, "no header value to hold the secret key");
  }

  if (failures != 0) {
    return 1;
  }
  std::puts("OK");
  return 0;
}
