#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// `text` in the application/x-www-form-urlencoded form (the URL Standard's
// urlencoded serializer, which RFC 6749 2.3.1 and appendix B name): ASCII
// letters, digits, "*", "-", "." and "_" are kept, a space becomes "+", every
// other byte "%" and two upper-case hexadecimal digits. Unlike
// orv::url_encode, "~" is encoded and a space is "+".
// Example: "a b+c~" gives "a+b%2Bc%7E".
std::string form_urlencode(std::string_view text);

}  // namespace orv::detail
