#pragma once

#include <getopt.h>

#include <chrono>
#include <optional>
#include <string>

// Long options are taken only as spelled out in full, in every tool: an
// abbreviation that happens to be unique today ("--job") would change
// meaning, or stop working, the day an option is added. Why argv holds a
// long option that is not one of `long_options` exactly ("unknown option
// --job; options are not abbreviated: did you mean --jobs?"), or the empty
// text. It walks argv as getopt_long does, so that the values of options
// (`short_options` in getopt's form, ":" first or not) are not taken for
// options; "--" ends the options.
std::string long_option_problem(int argc, char* const argv[], const char* short_options,
                                const option* long_options);

// A time-out given to `option`: a plain decimal number of seconds above 0 and
// at most tool_defaults::longest_timeout_seconds. Otherwise nothing, with
// `problem` naming the option, the value and what it takes (the maximum
// included).
std::optional<double> timeout_seconds(const char* option, const char* value, std::string& problem);

// Seconds as milliseconds, rounded up so that a time-out is never shorter
// than asked.
std::chrono::milliseconds whole_milliseconds(double seconds);
