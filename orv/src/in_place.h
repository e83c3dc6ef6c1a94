#pragma once

// The URL helpers and canonical forms as the signer uses them: they view or
// append to a caller's buffer instead of returning a new string, so that the
// canonical request and the authorization are each built in one buffer. The
// public functions of url.h and canonical.h are made of these, so both give
// the same bytes. Internal to the library.

#include <cstddef>
#include <string>
#include <string_view>

#include "orv/string_map.h"

namespace orv::in_place {

// What get_path returns, as a view into the URL (or of a constant "/").
std::string_view path(std::string_view url);

// The most append_url_encoded can add for `text`, spare bytes included.
std::size_t url_encoded_room(std::string_view text);

// Appends url_encode(text, encode_slash).
void append_url_encoded(std::string& out, std::string_view text, bool encode_slash);

// The most append_canonical_params or append_canonical_headers can add for
// `map`.
std::size_t canonical_room(const string_map& map);

// Append canonicalize_params(params) and canonicalize_headers(headers).
void append_canonical_params(std::string& out, const string_map& params);
void append_canonical_headers(std::string& out, const string_map& headers);

// The most append_headers_keys can add for `headers`.
std::size_t headers_keys_room(const string_map& headers);

// Appends get_headers_keys(headers).
void append_headers_keys(std::string& out, const string_map& headers);

}  // namespace orv::in_place
