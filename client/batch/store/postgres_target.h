#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::batch {

// What --db names. A postgresql:// or postgres:// URI, or libpq's
// keyword=value form ("host=db.example dbname=plates"), is a PostgreSQL
// database; anything else is the path of a SQLite file. The keyword=value
// form is told by its first word: one of libpq's keywords followed by '=',
// so that a file named "results=old.sqlite" stays a file. A build without
// PostgreSQL takes any leading letters-and-underscores word before '=' as
// such a keyword, so that such a target is refused rather than made a file
// named after its password.
bool is_postgres_target(std::string_view target);

// `target` (a whole --db value) with the value of every password in it
// (password and sslpassword, as a keyword or a URI parameter whose name may
// be percent-encoded, and the URI's user information after the first ':')
// replaced by "***". Follows libpq's reading of both forms: a password may
// hold '?', '#', quotes or escapes, and is hidden whole.
std::string redacted_target(std::string_view target);

// The passwords `target` gives libpq, both as libpq reads them (decoded)
// and as they are spelled in the target (percent-encoded, quoted), so that
// a message quoting any of these forms can be cleaned.
std::vector<std::string> target_secrets(std::string_view target);

// `text` (a message that may quote a URI, a keyword=value text or a libpq
// message) with every password form it shows, and `password` wherever it
// appears, replaced by "***": libpq may quote a URI or a parameter back in
// a message, and none of it is ever shown whole. A `text` that is itself a
// whole target is read as redacted_target() reads it.
std::string redact_password(const std::string& text, const std::string& password);

// `text` through redact_password(text, password), and with every form of
// the passwords of `target` (target_secrets()) hidden too: libpq may quote
// a piece of the target back, as it was spelled, in a message.
std::string redact_target_secrets(const std::string& text, std::string_view target, const std::string& password);

// What the batch tool adds to a PostgreSQL target before libpq reads it,
// and what it says of it. A server that is not on this machine is talked
// to over TLS, its certificate checked against `ca_bundle` (ORV_CA_BUNDLE's
// file) or the system's CAs, and its name against the host's
// (sslmode=verify-full), unless the target (or PGSSLMODE) asks for
// something else: then `warning` says that the connection is not checked.
// A server is on this machine when every host of the target (or PGHOST) is
// a Unix socket, localhost or a loopback address, and so is every hostaddr
// (or PGHOSTADDR) given; a host named otherwise counts as away even with a
// loopback hostaddr (a tunnel), since its name is what is checked. A target
// naming a service (or PGSERVICE) is left to the service file.
struct postgres_tls {
  std::vector<std::pair<std::string, std::string>> settings;  // keyword, value
  std::string warning;  // one line, no password; empty for none
};
postgres_tls postgres_tls_defaults(std::string_view target, const std::string& ca_bundle);

// The CA bundle libpq checks a server against when the target names none:
// ORV_CA_BUNDLE when set, else the system's.
std::string postgres_ca_bundle();

// Overwrites the --db values among a program's arguments in place with
// redacted_target(), so that the process list (/proc/PID/cmdline) shows no
// password. A value too short for its redacted form is cut (never leaving a
// secret byte). Arguments after "--" are paths, left alone.
void hide_database_passwords(int argc, char* argv[]);

}  // namespace orv::batch
