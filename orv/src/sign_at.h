#pragma once

// The signer with the signing time as an input, so that a signing can be
// repeated at a fixed instant. sign and sign_and_explain pass now(). Internal
// to the library.

#include <cstdint>
#include <string>

#include "orv/signer.h"
#include "orv/string_map.h"

namespace orv {

// Signs as sign does, stamped with `seconds` since the Unix epoch instead of
// the current time, and returns the texts it hashed.
signing_texts sign_at(std::string method, const std::string& url, string_map& params, string_map& headers,
                      const std::string& access_key, const std::string& secret_key, std::int64_t seconds);

}  // namespace orv
