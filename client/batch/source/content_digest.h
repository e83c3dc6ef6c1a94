#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::batch {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read
// through a path of any length; nothing when it cannot be read whole.
std::optional<std::string> sha256_of_file(const std::string& path);

// The SHA-256 of `bytes`, in the same form.
std::string sha256_of(std::string_view bytes);

}  // namespace orv::batch
