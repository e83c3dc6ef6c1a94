/*
 * Collects the texts that must not be shown and blanks them out of a message. The hide() overloads
 * only gather forms; apply() does the work in two passes. The first marks bytes of the text as
 * hidden, form by form, and the second copies the text with each marked stretch replaced by the
 * marker. Nothing is cut out before all forms have been searched, so overlapping forms cannot
 * spoil each other's matches.
 */
#include "support/redaction.h"

#include <algorithm>

namespace orv::detail {
namespace {

// Every place `needle` starts in `text`, overlaps included.
template <class Visit>
void each_occurrence(std::string_view text, std::string_view needle, Visit visit) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) visit(at);
}

}  // namespace

redaction& redaction::hide(std::string_view form, std::string_view lead, std::size_t secret_from,
                           std::size_t secret_to) {
  if (form.empty()) return *this;
  secret_to = std::min(secret_to, form.size());
  // A range with no byte in it stores nothing, so that form is not hidden even whole. Stored
  // ranges keep secret_from < secret_to <= the form's size, which apply() needs when it computes
  // secret_to - 1.
  if (secret_from >= secret_to) return *this;
  forms_.push_back({std::string(form), std::string(lead), secret_from, secret_to});
  return *this;
}

redaction& redaction::hide(const redaction& other) {
  forms_.insert(forms_.end(), other.forms_.begin(), other.forms_.end());
  return *this;
}

std::string redaction::apply(std::string_view text) const {
  if (forms_.empty() || text.empty()) return std::string(text);
  std::vector<bool> hidden(text.size(), false);
  // The length of the longest whole form that starts at each byte.
  std::vector<std::size_t> whole(text.size(), 0);
  const auto mark = [&](std::size_t from, std::size_t length) {
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(from),
              hidden.begin() + static_cast<std::ptrdiff_t>(from + length), true);
  };
  for (const form& f : forms_) {
    const std::string_view form_text = f.text;
    each_occurrence(text, form_text, [&](std::size_t at) {
      mark(at, form_text.size());
      // When several forms start at the same byte the longest counts, so that one marker covers
      // it.
      whole[at] = std::max(whole[at], form_text.size());
    });
    // A piece that ends before the secret begins or starts after it ends
    // holds none of it.
    if (form_text.size() > shortest_hidden_piece) {
      // The first piece that still reaches the secret: with secret_from 10 and pieces of 8 bytes
      // it starts at 3 and covers 3 to 10. The last one starts on the secret's final byte, or
      // earlier where the form has no 8 bytes left.
      const std::size_t first = f.secret_from >= shortest_hidden_piece ? f.secret_from - shortest_hidden_piece + 1 : 0;
      const std::size_t last = std::min(f.secret_to - 1, form_text.size() - shortest_hidden_piece);
      for (std::size_t start = first; start <= last; ++start) {
        each_occurrence(text, form_text.substr(start, shortest_hidden_piece),
                        [&](std::size_t at) { mark(at, shortest_hidden_piece); });
      }
    }
    each_occurrence(text, f.lead, [&](std::size_t at) {
      const std::string_view after = text.substr(at + f.lead.size());
      // Only as much as agrees with the start of the form is hidden: for the form "tok-0123",
      // "tok-0" at the end of the text loses 5 bytes. An empty lead matches nowhere.
      const auto ends = std::mismatch(after.begin(), after.end(), form_text.begin(), form_text.end());
      mark(at + f.lead.size(), static_cast<std::size_t>(ends.first - after.begin()));
    });
  }
  std::string shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!hidden[at]) {
      shown += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && hidden[end]) ++end;
    const auto whole_fits = [&](std::size_t from) { return whole[from] > 0 && from + whole[from] <= end; };
    while (at < end) {
      // One marker for a whole form, one for the pieces up to the next whole form: a hidden run of
      // 16 bytes that opens with a whole form of 10 shows two markers.
      shown += concealed;
      if (whole_fits(at)) {
        at += whole[at];
        continue;
      }
      ++at;
      while (at < end && !whole_fits(at)) ++at;
    }
  }
  return shown;
}

}  // namespace orv::detail
