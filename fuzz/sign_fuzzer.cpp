/*
 * Signs one fuzzed request four times for the same moment and checks the maps that come back:
 * twice under the same secret key, once with every byte of it changed and once with only the last.
 * The two equal signings must match, and the altered keys must give other signatures unless the
 * key is empty. The altered key also helps to tell a leaked secret from text that happens to
 * contain it. The check of the added headers runs first, because later steps look those headers up
 * and cut the signature off by its length.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv/canonical.h"
#include "orv/signer.h"
#include "orv/string_map.h"
#include "orv/text.h"
#include "orv/url.h"
#include "property.h"
#include "sign_at.h"

namespace {

const std::string host_header = "Host";
const std::string date_header = "x-kiv-date";
const std::string authorization_header = "authorization";
// Counted in hexadecimal digits, so 64 stand for 32 bytes.
constexpr std::size_t signature_length = 64;

struct request {
  std::int64_t seconds;
  std::string method;
  std::string url;
  orv::string_map params;
  orv::string_map headers;
  std::string access_key;
  std::string secret_key;
};

// Method, URL and keys first, then entries for either map until the input
// ends. The caller's headers never hold the three the signer adds.
request read_request(FuzzedDataProvider& provider) {
  request input;
  // Years 1000 to 9999, whose stamps all have the same shape.
  input.seconds = provider.ConsumeIntegralInRange<std::int64_t>(-30610224000, 253402300799);
  input.method = provider.ConsumeRandomLengthString(16);
  input.url = provider.ConsumeRandomLengthString(512);
  input.access_key = provider.ConsumeRandomLengthString(64);
  // Longer than a hash block, too: HMAC hashes such keys first.
  input.secret_key = provider.ConsumeRandomLengthString(100);
  // Each round takes at least the byte that ConsumeBool reads, so the loop ends even when both
  // strings come back empty.
  while (provider.remaining_bytes() > 0) {
    const bool is_header = provider.ConsumeBool();
    std::string key = provider.ConsumeRandomLengthString(64);
    std::string value = provider.ConsumeRandomLengthString(64);
    // A repeated key overwrites its earlier value. The names are compared with their case, so
    // "host" still passes as a caller's header while "Host" is dropped with its value; the count
    // in check_added_headers relies on that.
    if (!is_header) {
      input.params[std::move(key)] = std::move(value);
    } else if (key != host_header && key != date_header && key != authorization_header) {
      input.headers[std::move(key)] = std::move(value);
    }
  }
  return input;
}

struct signed_maps {
  orv::string_map params;
  orv::string_map headers;
  bool operator==(const signed_maps&) const = default;
};

// Hands sign_at copies of the URL and both keys, so that a write to any of them shows up against
// the originals. The secret comes as its own argument because the same request is also signed
// under altered keys.
signed_maps sign_copy(const request& input, const std::string& secret_key) {
  std::string url = input.url;
  std::string access_key = input.access_key;
  std::string secret = secret_key;
  signed_maps result{input.params, input.headers};
  orv::sign_at(input.method, url, result.params, result.headers, access_key, secret, input.seconds);
  require(url == input.url && access_key == input.access_key && secret == secret_key,
          "the URL and the keys are left unchanged");
  return result;
}

// True for an empty text as well; check_header_values fixes the length before it asks.
bool is_lower_hex(const std::string& text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks the shape only: "9999-99-99T99:99:99Z" passes, and the comparison with utc_time settles
// the value. The size test must come first, as it keeps text[i] in range.
bool is_timestamp(const std::string& text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool fits = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

// An empty part is found in every text, so callers must rule out an empty secret first.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void check_added_headers(const request& input, const signed_maps& result) {
  // The input holds none of the three names, so this count, the loop below and the three lookups
  // together leave no room for a fourth added header.
  require(result.headers.size() == input.headers.size() + 3, "exactly three headers are added");
  for (const auto& [key, value] : input.headers) {
    const auto now = result.headers.find(key);
    require(now != result.headers.end() && now->second == value, "the caller's headers are left unchanged");
  }
  require(result.headers.count(host_header) == 1 && result.headers.count(date_header) == 1 &&
              result.headers.count(authorization_header) == 1,
          "the added headers are \"Host\", \"x-kiv-date\" and \"authorization\"");
  // signature_of and without_signature subtract this length from the size; on a shorter value the
  // unsigned subtraction would wrap around.
  require(result.headers.at(authorization_header).size() >= signature_length,
          "\"authorization\" is long enough to end in a signature");
}

void check_header_values(const request& input, const signed_maps& result) {
  require(result.headers.at(host_header) == orv::get_host(input.url), "\"Host\" is the URL's host");

  const std::string& date = result.headers.at(date_header);
  require(is_timestamp(date), "\"x-kiv-date\" is a UTC timestamp");
  require(date == orv::utc_time(input.seconds), "\"x-kiv-date\" is the signing time");

  // The header cannot list itself among the signed ones, so it is taken out of a copy before the
  // key list is built. "Host" and the date stay in.
  orv::string_map signed_headers = result.headers;
  signed_headers.erase(authorization_header);
  // With access key "ak" the value must read "kiv-auth-v1/ak/", the date, "/1800/", the header
  // keys, "/" and then 64 digits. Comparing the whole prefix, rather than splitting at "/", keeps
  // this right for an access key that holds a "/" itself.
  const std::string prefix = "kiv-auth-v1/" + input.access_key + "/" + date + "/1800/" +
                             orv::get_headers_keys(signed_headers) + "/";
  const std::string& authorization = result.headers.at(authorization_header);
  require(authorization.size() == prefix.size() + signature_length &&
              authorization.compare(0, prefix.size(), prefix) == 0,
          "\"authorization\" is the auth prefix, the signed headers and a signature");
  require(is_lower_hex(authorization.substr(prefix.size())), "the signature is lower-case hexadecimal");
}

// Builds the expected map with url_parse itself, starting from the caller's parameters, so this
// tests what the signer does with the parameters and not how a query is parsed.
void check_params(const request& input, const signed_maps& result) {
  orv::string_map expected = input.params;
  orv::url_parse(input.url, expected);
  require(result.params == expected, "the parameters gain the URL's query pairs and nothing else");
}

std::string signature_of(const signed_maps& result) {
  const std::string& authorization = result.headers.at(authorization_header);
  return authorization.substr(authorization.size() - signature_length);
}

std::string without_signature(const std::string& authorization) {
  return authorization.substr(0, authorization.size() - signature_length);
}

// The same request signed under another secret key of the same length that
// differs in every byte. Text that holds the secret key with one secret and
// not with the other can only have come from the key itself; text that holds
// it either way came from the inputs or the fixed format.
void check_secret_not_written(const request& input, const signed_maps& result, const signed_maps& other) {
  const std::string& secret = input.secret_key;
  // Every text contains the empty string, so the checks below would fail for no reason.
  if (secret.empty()) return;
  for (const auto* maps : {&result.params, &result.headers}) {
    const orv::string_map& other_map = maps == &result.params ? other.params : other.headers;
    for (const auto& [key, value] : *maps) {
      const auto other_entry = other_map.find(key);
      // Take the secret "Host", whose changed form is "Inru": the key "Host" contains the secret,
      // but it is in the other map too, so it did not come from the secret and passes.
      require(!contains(key, secret) || other_entry != other_map.end(), "the secret key is written into no key");
      // Without a counterpart there is no second value to compare with.
      if (other_entry == other_map.end()) continue;
      // The signature is hexadecimal and checked on its own below: a short
      // hexadecimal secret turns up in one by chance.
      const bool is_authorization = maps == &result.headers && key == authorization_header;
      const std::string text = is_authorization ? without_signature(value) : value;
      const std::string other_text = is_authorization ? without_signature(other_entry->second) : other_entry->second;
      require(!contains(text, secret) || contains(other_text, secret), "the secret key is written into no value");
    }
  }
  const std::string signature = signature_of(result);
  // Equality is refused at any length, but containment only from 16 bytes on: a secret such as "a"
  // is easily one of the 64 digits by chance, while 16 digits in a row hardly are.
  require(signature != secret && !(secret.size() >= 16 && contains(signature, secret)),
          "the secret key is not written as the signature");
}

// Flipping the lowest bit changes a byte whatever its value and keeps the length: 'a' (0x61)
// becomes 0x60, and a zero byte becomes 0x01.
std::string with_every_byte_changed(std::string secret) {
  for (char& c : secret) c = static_cast<char>(c ^ 0x01);
  return secret;
}

// Catches a key cut short, such as one passed on as a C string that ends at
// its first zero byte.
std::string with_last_byte_changed(std::string secret) {
  // back() on an empty string is undefined, hence the test. The byte is changed, not dropped,
  // because HMAC pads short keys with zero bytes: dropping a final zero could leave the signature
  // as it was.
  if (!secret.empty()) secret.back() = static_cast<char>(secret.back() ^ 0x01);
  return secret;
}

// A key cut short or ignored signs nothing: the signature must change with
// every byte of the secret key.
void check_signature_depends_on_secret(const request& input, const signed_maps& result, const signed_maps& other,
                                       const signed_maps& last_changed) {
  // An empty key has no byte to change, so all four signings used the same key and their
  // signatures are equal.
  if (input.secret_key.empty()) return;
  require(signature_of(result) != signature_of(other), "the signature depends on the secret key");
  require(signature_of(result) != signature_of(last_changed), "the signature depends on the whole secret key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const request input = read_request(provider);

  const signed_maps first = sign_copy(input, input.secret_key);
  const signed_maps second = sign_copy(input, input.secret_key);
  const signed_maps other = sign_copy(input, with_every_byte_changed(input.secret_key));
  const signed_maps last_changed = sign_copy(input, with_last_byte_changed(input.secret_key));

  const auto all = {&first, &second, &other, &last_changed};
  // Must stay ahead of the other checks for all four results, since at() throws on a missing
  // header.
  for (const auto* result : all) check_added_headers(input, *result);
  check_secret_not_written(input, first, other);
  for (const auto* result : all) check_header_values(input, *result);
  check_params(input, first);
  // Would also catch a signer that carries state over from one call to the next.
  require(first == second, "signing copies of the same input at the same time gives the same maps");
  check_signature_depends_on_secret(input, first, other, last_changed);
  return 0;
}
