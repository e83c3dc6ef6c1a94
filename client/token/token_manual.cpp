/*
 * Builds orv-token's manual as compile-time data: the synopsis, options, settings and exit
 * statuses are separate tables, which one page gathers and token_manual() hands out by reference.
 * Nothing here parses arguments or reads the environment.
 */
#include "token_option_codes.h"
#include "tool_defaults.h"
#include "tool_manual.h"

namespace tool_manual {

namespace {

using enum value_kind;

// Both timeout rows take this one bound, and nothing in the table ties the connection's time to
// the whole request's.
constexpr double longest_timeout = tool_defaults::longest_timeout_seconds;

// Two separate forms: --forget is shown without the options that obtain or describe a token.
constexpr const char* synopsis[] = {"[--info] [--renew] [--timeout S] [--connect-timeout S]", "--forget"};

// The named codes start at 256, above any character, so 'h' can serve as both code and letter
// without a clash; 0 marks an option without a letter.
constexpr option_entry options[] = {
    {token_info_option, 0, "info", nullptr, none,
     "print where the token came from and when it expires, not the token", nullptr},
    {token_renew_option, 0, "renew", nullptr, none, "obtain a new token whatever the cache holds", nullptr},
    {token_forget_option, 0, "forget", nullptr, none, "remove the cached token", nullptr},
    {token_timeout_option, 0, "timeout", "S", number,
     "seconds for the whole token request, the wait for another\n"
     "process's request included, above 0",
     "60", std::nullopt, longest_timeout},
    {token_connect_timeout_option, 0, "connect-timeout", "S", number, "seconds to connect, above 0", "10",
     std::nullopt, longest_timeout},
    {'h', 'h', "help", nullptr, none, "this text", nullptr},
    {token_version_option, 0, "version", nullptr, none, "the version", nullptr},
};

constexpr setting_entry settings[] = {
    {"ORV_HOST", "the service's host, with an optional port (required)"},
    {"ORV_CLIENT_ID", "the client id (required)"},
    {"ORV_CLIENT_SECRET", "the client secret"},
    {"ORV_CLIENT_SECRET_FILE", "instead: a file whose first line is the secret"},
    {"ORV_CLIENT_AUTH", "basic (default) or body: how the secret is sent"},
    {"ORV_TOKEN_CACHE",
     "off, or the absolute directory tokens are kept in (default\n"
     "$XDG_CACHE_HOME/orv when XDG_CACHE_HOME is absolute, else\n"
     "$HOME/.cache/orv; without either, no cache, with a warning)"},
    {"ORV_CA_BUNDLE", "a PEM file of CA certificates trusted in place of the system's"},
};

// Wrong usage shares status 1 with a failed request, so a script cannot tell them apart by status.
constexpr exit_entry exits[] = {
    {0, "the token (or its information) printed, or the cached token forgotten"},
    {1, "no token: usage, settings, the endpoint not reached in time or\n"
        "refusing, or standard output not written"},
};

constexpr manual page = {
    "orv-token",
    synopsis,
    "Prints an access token obtained with the client credentials, for\n"
    "  export ORV_ACCESS_TOKEN=$(orv-token)\n"
    "reusing the cached token while it is good. The secret is printed nowhere;\n"
    "ORV_ACCESS_TOKEN is not read.",
    options,
    settings,
    exits,
    "Long options are not abbreviated. See orv-token(1).",
};

}  // namespace

// The page is a constant with static storage, so the reference stays valid for the whole run, even
// during other objects' static initialisation.
const manual& token_manual() { return page; }

}  // namespace tool_manual
