#pragma once

#include <map>
#include <string>

namespace orv {

// Query parameters and headers: keys unique, iterated in ascending byte order
// (unsigned, a proper prefix before its extensions, no case folding). That
// order is visible in the signed-headers list.
using string_map = std::map<std::string, std::string>;

}  // namespace orv
