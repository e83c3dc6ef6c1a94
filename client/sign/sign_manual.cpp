/*
 * Holds orv-sign's manual page as constant tables, tied together by one page object that is handed
 * out by reference. The tool's help text and the JSON for the docs' check are both made from it,
 * so an edit here changes both.
 */
#include "tool_manual.h"

namespace tool_manual {

namespace {

using enum value_kind;

constexpr const char* synopsis[] = {"[--explain] METHOD URL", "-h | --help | --version"};

// The second field is the short letter, 0 where only the long spelling exists. orv-sign's main
// compares its arguments with these spellings itself, so an option added here is still refused
// until it is handled there.
constexpr option_entry options[] = {
    {'e', 0, "explain", nullptr, none,
     "after the headers, the canonical request and the auth prefix\n"
     "exactly as they were hashed",
     nullptr},
    {'h', 'h', "help", nullptr, none, "this text", nullptr},
    {'v', 0, "version", nullptr, none, "the version", nullptr},
};

constexpr setting_entry settings[] = {
    {"ORV_ACCESS_KEY", "the access key, sent in the authorization header"},
    {"ORV_SECRET_KEY", "the secret key that signs; printed nowhere"},
};

constexpr exit_entry exits[] = {
    {0, "the headers were printed"},
    {1, "a key missing or empty, a URL without a host, a control character\n"
        "in the URL or the access key, usage, or standard output not written"},
};

constexpr manual page = {
    "orv-sign",
    synopsis,
    "Signs one request and prints the headers the signer adds (Host, x-kiv-date,\n"
    "authorization), one \"Name: value\" line each. Send the request to exactly the\n"
    "URL that was signed: its path and query are part of the signature.\n"
    "The 1800 in the authorization header is the time, in seconds from its x-kiv-date,\n"
    "for which the signature is offered as good. The recognition request needs no\n"
    "signature (its access token authorises it); sign what the service asks to be signed.",
    options,
    settings,
    exits,
    "Long options are not abbreviated. See orv-sign(1).",
};

}  // namespace

// The page is constexpr, so it is ready before any start-up code that stores this reference in a
// namespace-scope variable, whatever the order of initialization.
const manual& sign_manual() { return page; }

}  // namespace tool_manual
