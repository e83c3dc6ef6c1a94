#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::detail {

// What stands in a text for what was hidden.
inline constexpr std::string_view concealed = "*****";

// A piece of a secret this long or longer is hidden wherever it shows, so
// that a text cut inside a secret (by libcurl's error buffer, by whoever
// quotes us, or by us) leaves nothing of it worth having.
inline constexpr std::size_t shortest_hidden_piece = 8;

// Every text that may quote a secret passes through one of these before it
// is shown or cut: the one place where secrets are taken out of words.
class redaction {
 public:
  // Hides `form` wherever it shows whole; every piece of at least
  // shortest_hidden_piece bytes of it that holds a byte of [secret_from,
  // secret_to) (so that the part of a form that is no secret, such as the
  // client id in "id:secret", stays readable on its own); and whatever start
  // of it follows `lead`, however short (the text may be cut just after the
  // key that introduces it, as in "access_token=tok-0").
  redaction& hide(std::string_view form, std::string_view lead = {}, std::size_t secret_from = 0,
                  std::size_t secret_to = std::string_view::npos);

  // Adds every form `other` hides.
  redaction& hide(const redaction& other);

  // `text` with each hidden stretch made concealed: one for each whole form,
  // one for each run of pieces between them.
  std::string apply(std::string_view text) const;

  bool empty() const { return forms_.empty(); }

 private:
  struct form {
    std::string text;
    std::string lead;
    std::size_t secret_from;
    std::size_t secret_to;
  };
  std::vector<form> forms_;
};

}  // namespace orv::detail
