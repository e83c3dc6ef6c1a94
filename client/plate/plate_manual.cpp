#include "tool_manual.h"

namespace tool_manual {

namespace {

constexpr const char* synopsis[] = {"PHOTO"};

constexpr setting_entry settings[] = {
    {"ORV_HOST", "the service's host, with an optional port"},
    {"ORV_ACCESS_TOKEN", "the access token; without it, one is obtained with:"},
    {"ORV_CLIENT_ID", "the client id"},
    {"ORV_CLIENT_SECRET", "the client secret"},
    {"ORV_CLIENT_SECRET_FILE", "instead: a file whose first line is the secret"},
    {"ORV_CLIENT_AUTH", "basic (default) or body: how the secret is sent"},
    {"ORV_TOKEN_CACHE", "off, or the absolute directory tokens are kept in"},
    {"ORV_CA_BUNDLE", "a PEM file of CA certificates trusted in place of the system's"},
};

constexpr exit_entry exits[] = {
    {0, "the transfer completed; the answer and 0 were printed"},
    {1, "nothing was sent: no argument, a setting, or the image"},
    {2, "the transfer failed (its code was printed), or standard output"},
};

// orv-plate takes no option: without its one argument it prints its usage
// line, and nothing reads this page's text but the docs' check.
constexpr manual page = {"orv-plate", synopsis, "", {}, settings, exits, ""};

}  // namespace

const manual& plate_manual() { return page; }

}  // namespace tool_manual
