/*
 * Turns the text of a JSON Pointer into unescaped segments, then walks a parsed answer along them.
 * parse does the text work once; find starts a depth-first walk in find_from, which uses up one
 * segment per level and shares one stack of indices and one list of matches across the recursion.
 * Whether a segment is an array index is settled during the walk, through pointer_array_index,
 * because "0" can just as well name a member of an object.
 */
#include "reads/answer_pointer.h"

#include <limits>

namespace orv::batch {

std::optional<std::size_t> pointer_array_index(std::string_view segment) {
  if (segment.empty() || (segment.size() > 1 && segment.front() == '0')) return std::nullopt;
  std::size_t index = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap without a sign and point at
    // a wrong element.
    if (index > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return index;
}

std::optional<answer_pointer> answer_pointer::parse(std::string_view text, std::string& problem) {
  answer_pointer pointer;
  pointer.text_ = std::string(text);
  if (text.empty()) return pointer;
  if (text.front() != '/') {
    problem = "a JSON Pointer starts with \"/\"";
    return std::nullopt;
  }
  std::size_t start = 1;
  while (true) {
    // Without a further slash, find gives npos and the minimum becomes the text's end, which stops
    // the loop. "/a/" gives "a" and then an empty segment: start is then 3, the text's size, where
    // substr still works.
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view raw = text.substr(start, end - start);
    segment piece;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        piece.name += raw[i];
        continue;
      }
      if (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) {
        problem = "a \"~\" in a JSON Pointer is followed by 0 or 1";
        return std::nullopt;
      }
      // Decoded in one pass from left to right, so "~01" becomes "~1" and is not decoded again
      // into "/".
      piece.name += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    // On an object, "*" is still the member of that name (see find_from).
    piece.every_element = raw == "*";
    pointer.segments_.push_back(std::move(piece));
    if (end == text.size()) break;
    start = end + 1;
  }
  return pointer;
}

std::size_t answer_pointer::every_element_count() const {
  std::size_t count = 0;
  for (const auto& piece : segments_) count += piece.every_element ? 1 : 0;
  return count;
}

std::vector<answer_pointer::match> answer_pointer::find(simdjson::dom::element answer) const {
  std::vector<match> found;
  std::vector<std::size_t> indices;
  find_from(answer, 0, indices, found);
  return found;
}

void answer_pointer::find_from(simdjson::dom::element at, std::size_t depth, std::vector<std::size_t>& indices,
                               std::vector<match>& found) const {
  if (depth == segments_.size()) {
    found.push_back({at, indices});
    return;
  }
  const segment& piece = segments_[depth];
  simdjson::dom::array array;
  if (at.get_array().get(array) == simdjson::SUCCESS) {
    if (piece.every_element) {
      std::size_t index = 0;
      for (const simdjson::dom::element element : array) {
        // The index stays on the stack just while its element is searched. A match copies the
        // stack, so the pop keeps the next sibling from inheriting this index.
        indices.push_back(index++);
        find_from(element, depth + 1, indices, found);
        indices.pop_back();
      }
      return;
    }
    const auto index = pointer_array_index(piece.name);
    simdjson::dom::element element;
    if (index && array.at(*index).get(element) == simdjson::SUCCESS) find_from(element, depth + 1, indices, found);
    return;
  }
  simdjson::dom::object object;
  if (at.get_object().get(object) != simdjson::SUCCESS) return;
  // The first member of that name, as the rest of the tool reads answers.
  for (const auto member : object) {
    if (member.key == piece.name) {
      find_from(member.value, depth + 1, indices, found);
      return;
    }
  }
}

}  // namespace orv::batch
