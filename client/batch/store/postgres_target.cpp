#include "store/postgres_target.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#ifdef ORV_WITH_POSTGRES
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>

#include <cstdlib>
#include <map>
#endif

namespace orv::batch {
namespace {

constexpr std::string_view hidden_value = "***";
constexpr std::string_view uri_schemes[] = {"postgresql://", "postgres://"};

// [first, second) of a text.
using span = std::pair<std::size_t, std::size_t>;

// libpq's keyword=value reader skips what isspace() takes in the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_secret_keyword(std::string_view name) { return name == "password" || name == "sslpassword"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool starts_with_scheme(std::string_view text) {
  return std::any_of(std::begin(uri_schemes), std::end(uri_schemes),
                     [&](std::string_view scheme) { return text.substr(0, scheme.size()) == scheme; });
}

// The password places of the URI whose "scheme://" ends at `start` and
// which runs to `end`. libpq looks for user information up to the first
// '/' and takes the password from the first ':' to the '@': hiding up to
// the last '@' before that '/' also covers a password that holds an '@',
// or a '?' or '#', which libpq takes unencoded there. Parameters are split
// at '&', their names percent-decoded as libpq decodes them.
void add_uri_spans(std::string_view text, std::size_t start, std::size_t end, std::vector<span>& spans) {
  const std::string_view rest = text.substr(start, end - start);
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  const std::size_t last_at = rest.substr(0, slash).rfind('@');
  if (last_at != std::string_view::npos) {
    const std::size_t colon = rest.substr(0, last_at).find(':');
    if (colon != std::string_view::npos) spans.emplace_back(start + colon + 1, start + last_at);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '?' && rest[i] != '&') continue;
    const std::size_t name_start = i + 1;
    const std::size_t equals = rest.find_first_of("=&", name_start);
    if (equals == std::string_view::npos || rest[equals] != '=') continue;
    if (!is_secret_keyword(percent_decoded(rest.substr(name_start, equals - name_start)))) continue;
    const std::size_t value_end = std::min(rest.find('&', equals + 1), rest.size());
    spans.emplace_back(start + equals + 1, start + value_end);
  }
}

void add_every_uri_spans(std::string_view text, bool to_the_end, std::vector<span>& spans) {
  for (const std::string_view scheme : uri_schemes) {
    for (std::size_t at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
      const std::size_t start = at + scheme.size();
      const std::size_t end = to_the_end ? text.size() : std::min(text.find_first_of(" \t\n\r'\"", start), text.size());
      add_uri_spans(text, start, end, spans);
    }
  }
}

// A keyword=value value starting at `i`, as libpq reads it: quoted in
// single quotes, or up to the next space; a backslash takes the next byte
// as it is. `also_stops` ends an unquoted value too (a message quoting a
// parameter may close it with a quote or an '&').
std::size_t value_end(std::string_view text, std::size_t i, std::string_view also_stops) {
  const std::size_t n = text.size();
  if (i < n && text[i] == '\'') {
    for (++i; i < n && text[i] != '\''; ++i) {
      if (text[i] == '\\' && i + 1 < n) ++i;
    }
    return i < n ? i + 1 : n;
  }
  for (; i < n && !is_space(text[i]) && also_stops.find(text[i]) == std::string_view::npos; ++i) {
    if (text[i] == '\\' && i + 1 < n) ++i;
  }
  return i;
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// The secret values of a whole keyword=value text, read as libpq reads it;
// a text libpq would refuse is read up to its fault.
void add_keyword_spans(std::string_view text, std::vector<span>& spans) {
  std::size_t i = 0;
  for (;;) {
    i = skip_spaces(text, i);
    if (i >= text.size()) return;
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    i = skip_spaces(text, i);
    if (i >= text.size() || text[i] != '=') return;
    const std::size_t value_start = skip_spaces(text, i + 1);
    i = value_end(text, value_start, {});
    if (is_secret_keyword(name)) spans.emplace_back(value_start, i);
  }
}

// Wherever a message shows "password" given a value.
void add_quoted_keyword_spans(std::string_view text, std::vector<span>& spans) {
  constexpr std::string_view keyword = "password";
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    const std::size_t equals = skip_spaces(text, at + keyword.size());
    if (equals >= text.size() || text[equals] != '=') continue;
    const std::size_t value_start = skip_spaces(text, equals + 1);
    spans.emplace_back(value_start, value_end(text, value_start, "&\"'"));
  }
}

std::vector<span> target_spans(std::string_view target) {
  std::vector<span> spans;
  if (starts_with_scheme(target)) {
    add_every_uri_spans(target, true, spans);
  } else if (is_postgres_target(target)) {
    add_keyword_spans(target, spans);
    // A value may itself be a URI (dbname=postgresql://...).
    add_every_uri_spans(target, false, spans);
  }
  return spans;
}

std::vector<span> message_spans(std::string_view text) {
  std::vector<span> spans;
  add_every_uri_spans(text, false, spans);
  add_quoted_keyword_spans(text, spans);
  return spans;
}

std::string with_spans_hidden(std::string_view text, std::vector<span> spans) {
  std::sort(spans.begin(), spans.end());
  std::string shown;
  std::size_t next = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t first = spans[i].first;
    std::size_t last = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= last; ++i) last = std::max(last, spans[i].second);
    first = std::max(first, next);
    shown.append(text.substr(next, first - next));
    shown.append(hidden_value);
    next = std::max(next, last);
  }
  shown.append(text.substr(next));
  return shown;
}

bool is_libpq_keyword(std::string_view name) {
#ifdef ORV_WITH_POSTGRES
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> names;
    PQconninfoOption* defaults = PQconndefaults();
    for (const PQconninfoOption* option = defaults; option != nullptr && option->keyword != nullptr; ++option) {
      names.emplace(option->keyword);
    }
    PQconninfoFree(defaults);
    return names;
  }();
  return keywords.find(name) != keywords.end();
#else
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
#endif
}

#ifdef ORV_WITH_POSTGRES
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  items.push_back(text.substr(start));
  return items;
}

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// libpq takes a host starting with '/' (or '@', Linux's abstract space)
// for a Unix socket's directory, and an empty one for its default socket.
bool names_this_machine(const std::string& host) {
  return host.empty() || host[0] == '/' || host[0] == '@' || host == "localhost" || is_loopback_address(host);
}

// Whether every server `host` and `hostaddr` (libpq's comma lists, of the
// same length when both are given) name is on this machine.
bool every_server_here(const std::string& host, const std::string& hostaddr) {
  const std::vector<std::string> hosts = comma_list(host);
  const std::vector<std::string> addresses = comma_list(hostaddr);
  const std::size_t count = std::max(hosts.size(), addresses.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = hosts[std::min(i, hosts.size() - 1)];
    const std::string& address = addresses[std::min(i, addresses.size() - 1)];
    if (!names_this_machine(name) || (!address.empty() && !is_loopback_address(address))) return false;
  }
  return true;
}
#endif

}  // namespace

bool is_postgres_target(std::string_view target) {
  if (starts_with_scheme(target)) return true;
  std::size_t i = skip_spaces(target, 0);
  const std::size_t name_start = i;
  while (i < target.size() && target[i] != '=' && !is_space(target[i])) ++i;
  const std::string_view name = target.substr(name_start, i - name_start);
  i = skip_spaces(target, i);
  return i < target.size() && target[i] == '=' && is_libpq_keyword(name);
}

std::string redacted_target(std::string_view target) { return with_spans_hidden(target, target_spans(target)); }

std::vector<std::string> target_secrets(std::string_view target) {
  std::vector<std::string> secrets;
  for (const span& place : target_spans(target)) {
    if (place.second > place.first) secrets.emplace_back(target.substr(place.first, place.second - place.first));
  }
#ifdef ORV_WITH_POSTGRES
  const std::string text(target);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);
  for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option) {
    if (option->val != nullptr && *option->val != '\0' && is_secret_keyword(option->keyword)) {
      secrets.emplace_back(option->val);
    }
  }
  PQconninfoFree(options);
#endif
  return secrets;
}

std::string redact_password(const std::string& text, const std::string& password) {
  const bool whole_target = starts_with_scheme(text) || is_postgres_target(text);
  std::string redacted = with_spans_hidden(text, whole_target ? target_spans(text) : message_spans(text));
  if (password.empty()) return redacted;
  for (std::size_t at = redacted.find(password); at != std::string::npos;
       at = redacted.find(password, at + hidden_value.size())) {
    redacted.replace(at, password.size(), hidden_value);
  }
  return redacted;
}

std::string redact_target_secrets(const std::string& text, std::string_view target, const std::string& password) {
  std::string redacted = redact_password(text, password);
  std::vector<std::string> secrets = target_secrets(target);
  // The longest first: a form holding another is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) redacted = redact_password(redacted, secret);
  return redacted;
}

postgres_tls postgres_tls_defaults(std::string_view target, const std::string& ca_bundle) {
  postgres_tls tls;
#ifdef ORV_WITH_POSTGRES
  const std::string text(target);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), nullptr);
  if (options == nullptr) return tls;  // the link names the fault
  std::map<std::string, std::string, std::less<>> given;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) given[option->keyword] = option->val;
  }
  PQconninfoFree(options);
  // As libpq reads them: the target's, else the environment's.
  const auto value = [&](const char* keyword, const char* variable) -> std::string {
    if (const auto found = given.find(keyword); found != given.end()) return found->second;
    const char* set = std::getenv(variable);
    return set != nullptr ? set : "";
  };
  if (!value("service", "PGSERVICE").empty()) return tls;
  const std::string host = value("host", "PGHOST");
  const std::string hostaddr = value("hostaddr", "PGHOSTADDR");
  if (every_server_here(host, hostaddr)) return tls;
  std::string mode = value("sslmode", "PGSSLMODE");
  if (mode.empty()) {
    mode = "verify-full";
    tls.settings.emplace_back("sslmode", mode);
  } else if (mode != "verify-full") {
    const bool encrypted = mode == "require" || mode == "verify-ca";
    tls.warning = "--db asks for sslmode=" + mode + ": the connection to " + (host.empty() ? hostaddr : host) +
                  (encrypted ? " is encrypted, but the server's name is not checked"
                             : " may be in clear text, and the server is not checked") +
                  " (sslmode=verify-full checks both)";
  }
  // libpq 15 would look for ~/.postgresql/root.crt alone.
  if ((mode == "verify-full" || mode == "verify-ca") && value("sslrootcert", "PGSSLROOTCERT").empty()) {
    tls.settings.emplace_back("sslrootcert", ca_bundle);
  }
#else
  static_cast<void>(target);
  static_cast<void>(ca_bundle);
#endif
  return tls;
}

std::string postgres_ca_bundle() {
  // Read as the tools' settings read it; checked there before any store opens.
  const char* chosen = std::getenv("ORV_CA_BUNDLE");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/etc/ssl/certs/ca-certificates.crt";
}

void hide_database_passwords(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    char* value = argv[i];
    if (std::strcmp(value, "--") == 0) return;
    if (std::strncmp(value, "--db=", 5) == 0) {
      value += 5;
    } else if (std::strcmp(value, "--db") == 0 && i + 1 < argc) {
      value = argv[++i];
    } else {
      continue;
    }
    if (!is_postgres_target(value)) continue;
    const std::string hidden = redacted_target(value);
    const std::size_t length = std::strlen(value);
    if (hidden == value) continue;
    const std::size_t kept = std::min(hidden.size(), length);
    std::memcpy(value, hidden.data(), kept);
    std::memset(value + kept, 0, length - kept);
  }
}

}  // namespace orv::batch
