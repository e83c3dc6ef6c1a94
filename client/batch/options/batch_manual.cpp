/*
 * Holds the command-line manual of orv-plate-batch as constant tables: synopses, options,
 * environment settings and exit statuses, gathered into one page. The parser in options.cpp
 * reaches that page through batch_manual() and derives from it the option lists it hands to
 * getopt_long, the numeric bounds it checks and quotes in messages, and the help text. An option
 * added here therefore also needs a code in option_codes.h, unless it has a letter, and a case in
 * parse_options; without the case it would be recognised and then refused as unknown.
 */
#include "option_codes.h"
#include "tool_defaults.h"
#include "tool_manual.h"

namespace tool_manual {

namespace {

using enum value_kind;

// Both time-out options take their upper bound from here, and so from tool_defaults, which keeps
// the two entries below from drifting apart.
constexpr double longest_timeout = tool_defaults::longest_timeout_seconds;

// Two forms, because --follow narrows what may be named: parse_options refuses - (a list on
// standard input) together with it, so that form says DIR where the general one says PATH.
constexpr const char* synopsis[] = {"[OPTIONS] PATH...", "--follow [OPTIONS] DIR..."};

// An entry runs: code parse_options switches on, letter or 0, long name, value's name, kind, help,
// default as text, then optional inclusive bounds and their unit. "Above 0" cannot be an inclusive
// bound, so it is left as std::nullopt. The parser does not apply the default text: jobs gets its
// 4 from batch_options, and both places must change together. The parser dereferences both bounds
// of jobs and retries, the upper one of token-wait, fleet-rate and match-distance, and the lower
// one of db-lease, so those must stay present.
constexpr option_entry options[] = {
    {'j', 'j', "jobs", "N", number, "requests at once", "4", 1, 256},
    {'0', '0', "null", nullptr, none, "paths on standard input end in NUL, not in a line end", nullptr},
    {rate_option, 0, "rate", "R", number, "start at most R requests per second, a decimal number above 0",
     "no limit"},
    {retries_option, 0, "retries", "N", number, "attempts after the first", "3", 0, 100},
    {retry_all_option, 0, "retry-all", nullptr, none,
     "also retry what the service may have done already:\n"
     "HTTP 500, 502, 504 and failures after the request was sent",
     nullptr},
    {no_retry_budget_option, 0, "no-retry-budget", nullptr, none,
     "let every photo take all its retries; by default the run\n"
     "shares 100 retries (one after a time-out counts twice),\n"
     "and each ok photo earns a fifth of one back",
     nullptr},
    {connect_timeout_option, 0, "connect-timeout", "S", number, "seconds to connect, above 0", "10", std::nullopt,
     longest_timeout},
    {timeout_option, 0, "timeout", "S", number,
     "seconds for a whole attempt, and for the first token,\n"
     "above 0",
     "60", std::nullopt, longest_timeout},
    {token_wait_option, 0, "token-wait", "D", duration,
     "while the token endpoint fails, photos wait for a token\n"
     "at most D (such as 90s or 10m)",
     "10m; with --follow, as long as the run lasts", 0, 1'000'000, "s"},
    {max_encoded_bytes_option, 0, "max-encoded-bytes", "N", number,
     "do not send photos whose Base64 text is longer", "no limit"},
    {skip_done_option, 0, "skip-done", "FILE", file, "skip photos recorded ok in FILE, an earlier run's output",
     nullptr},
    {answer_error_member_option, 0, "answer-error-member", "NAME", text,
     "a 2xx answer that is a JSON object with NAME at its top level,\n"
     "valued other than null, false, 0 or \"\", ends answer_error\n"
     "(repeatable; the first replaces the default)",
     "error_code and error"},
    {no_answer_errors_option, 0, "no-answer-errors", nullptr, none, "take every 2xx answer as ok", nullptr},
    {retry_answer_error_option, 0, "retry-answer-error", "VALUE", text,
     "retry photos whose answer error has VALUE, as a 429 (repeatable)", nullptr},
    {follow_option, 0, "follow", nullptr, none, "then watch the directories and send new photos as they land",
     nullptr},
    {follow_links_option, 0, "follow-links", nullptr, none,
     "in a searched directory, send the photo a symbolic link leads to\n"
     "(by default such a link is a file_error): trusts the writers\n"
     "of the directories with every file the run may read",
     nullptr},
    {status_every_option, 0, "status-every", "D", duration,
     "a status line on standard error every D (such as 30s, 5m,\n"
     "1h; 0 for none)",
     "5m with --follow, else none"},
    {db_option, 0, "db", "FILE", file,
     "keep one row per photo in the SQLite database FILE (made when\n"
     "absent), and skip photos it records ok and unchanged; or, as\n"
     "postgresql://... or host=... (libpq's URI or key=value form),\n"
     "the same in a PostgreSQL database that many runs share: each\n"
     "photo is claimed, and sent by one run",
     nullptr},
    {db_wait_option, 0, "db-wait", "T", duration,
     "how long the run waits for a lost PostgreSQL database before it\n"
     "ends, e.g. 90s, 10m",
     "10m"},
    {db_lease_option, 0, "db-lease", "T", duration, "how long a claim outlives a run that died", "60s", 3,
     std::nullopt, "s"},
    {fleet_rate_option, 0, "fleet-rate", "R", number,
     "with a PostgreSQL --db: every run sharing the database and the\n"
     "quota starts at most R attempts a second together, above 0",
     nullptr, std::nullopt, 1'000'000},
    {fleet_quota_option, 0, "fleet-quota", "NAME", text, "the quota --fleet-rate shares", "the service host"},
    {same_content_once_option, 0, "same-content-once", nullptr, none,
     "with a PostgreSQL --db: a photo is known by the SHA-256 of its\n"
     "bytes, and a copy of one sent is not sent again",
     nullptr},
    {move_done_option, 0, "move-done", "DIR", directory,
     "move each photo that ended ok, once recorded, into DIR under\n"
     "its path relative to the directory it was found in",
     nullptr},
    {plate_option, 0, "plate", "POINTER", text,
     "read plates out of each answer at the JSON Pointer POINTER,\n"
     "where a * segment stands for every element of an array\n"
     "(such as /results/*/plate): the line gets camera and reads",
     nullptr},
    {field_option, 0, "field", "NAME=POINTER", text,
     "with --plate: also take what POINTER names with each plate,\n"
     "paired by the elements its * took (repeatable)",
     nullptr},
    {watch_option, 0, "watch", "FILE", file,
     "with --plate: match each plate against the watch list FILE,\n"
     "lines PLATE[,LABEL[,CAMERA...]] or /REGEX/[,LABEL[,CAMERA...]],\n"
     "read again when it changes (repeatable)",
     nullptr},
    {match_distance_option, 0, "match-distance", "N", number,
     "edits within which a plate matches a watched one; a character\n"
     "cameras confuse (0/O/D/Q, 1/I/L, 2/Z, 5/S, 6/G, 8/B) counts a half",
     "1", 0, 3},
    {camera_option, 0, "camera", "NAME=DIR", directory,
     "search DIR as a PATH and name the photos found there NAME's\n"
     "(repeatable); the line gets camera",
     nullptr},
    {format_option, 0, "format", "FORMAT", text,
     "jsonl (one JSON line per photo) or csv (RFC 4180, a row per\n"
     "plate read; --skip-done reads JSON lines only)",
     "jsonl"},
    {'q', 'q', "quiet", nullptr, none, "no progress line", nullptr},
    {'h', 'h', "help", nullptr, none, "this text", nullptr},
    {version_option, 0, "version", nullptr, none, "the version", nullptr},
};

// The order carries meaning: the text of ORV_ACCESS_TOKEN ends by introducing the entries after
// it, "its secret" refers to the client id just above, and "instead" refers to ORV_CLIENT_SECRET.
// An entry placed between them would change what these texts say.
constexpr setting_entry settings[] = {
    {"ORV_HOST", "the service's host, with an optional port"},
    {"ORV_ACCESS_TOKEN", "the access token; without it, tokens are obtained with:"},
    {"ORV_CLIENT_ID", "the client id with which tokens are obtained,\nrenewed as they run out"},
    {"ORV_CLIENT_SECRET", "its secret"},
    {"ORV_CLIENT_SECRET_FILE", "instead: a file whose first line is the secret"},
    {"ORV_CLIENT_AUTH", "basic (default) or body: how the secret is sent"},
    {"ORV_TOKEN_CACHE",
     "off, or the absolute directory tokens are kept in (default\n"
     "$XDG_CACHE_HOME/orv when XDG_CACHE_HOME is absolute, else\n"
     "$HOME/.cache/orv)"},
    {"ORV_CA_BUNDLE", "a PEM file of CA certificates trusted in place of the system's"},
};

// main.cpp returns names from exit_status while the numbers are written out here, so the two must
// be kept in step. When several causes meet in one run, exit_status_of settles it in this order:
// an interrupt, then a database that stayed away (unless the output failed as well), then failed
// output, store or photos. A run interrupted after a photo failed thus ends with 130, not 2.
constexpr exit_entry exits[] = {
    {0, "every photo ok (or none to send)"},
    {1, "nothing was sent: usage, settings, a --skip-done or --db file\nthat cannot be used"},
    {2, "a photo not ok (answer_error too), or the output or the\ndatabase could not be written"},
    {75, "the PostgreSQL --db stayed away longer than --db-wait (try again\nlater: a service manager restarts the run)"},
    {130, "interrupted by SIGINT, SIGTERM or SIGHUP (with --follow by a\nsecond signal only)"},
};

// The description and the closing line are plain text that no code checks against the behaviour
// they describe. A change to the file types searched for, or to the signals that end a --follow
// run, has to be repeated here by hand.
constexpr manual page = {
    "orv-plate-batch",
    synopsis,
    "Sends each photo to the plate recognition service and writes one JSON line per photo.\n"
    "\n"
    "PATH is a photo file, a directory (searched for .jpg, .jpeg, .png and .bmp files),\n"
    "or - to read paths from standard input, one a line; each photo is sent as it is found.\n"
    "With --follow the directories are then watched, and each photo closed after writing\n"
    "or moved into them (or a subdirectory) is sent; SIGINT, SIGTERM or SIGHUP ends\n"
    "such a run.",
    options,
    settings,
    exits,
    "Long options are not abbreviated. See orv-plate-batch(1) for the whole of it.",
};

}  // namespace

// The page is a compile-time constant, so the reference can be taken at any moment, also while the
// globals of other files are being initialised, as options.cpp does. It stays valid for the whole
// program, and callers may keep it.
const manual& batch_manual() { return page; }

}  // namespace tool_manual
