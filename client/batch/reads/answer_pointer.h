#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace orv::batch {

// A JSON Pointer (RFC 6901) into a service's answer, with one extension: a
// segment that is exactly `*` stands for every element of an array, so that
// "/results/*/plate" names the plate of each result. On an object, `*` is
// the member named "*", as the RFC has it, so every member stays reachable.
// "~0" and "~1" are read as "~" and "/"; "" is the whole answer.
class answer_pointer {
 public:
  struct segment {
    std::string name;  // unescaped
    bool every_element = false;
  };
  // What one match found: the value, and the array index each `*` took, in
  // order, so that matches of several pointers into the same answer can be
  // paired up.
  struct match {
    simdjson::dom::element value;
    std::vector<std::size_t> indices;
  };

  // Nothing, with `problem` set, for a text that is not a pointer: one that
  // does not start with "/", or a "~" not followed by "0" or "1".
  static std::optional<answer_pointer> parse(std::string_view text, std::string& problem);

  // Every value the pointer names in `answer`, in document order; none when
  // a segment is missing, an index is out of range or not an index, or a
  // value on the way is neither an object nor an array.
  std::vector<match> find(simdjson::dom::element answer) const;

  const std::string& text() const { return text_; }
  std::size_t every_element_count() const;

 private:
  void find_from(simdjson::dom::element at, std::size_t depth, std::vector<std::size_t>& indices,
                 std::vector<match>& found) const;

  std::string text_;
  std::vector<segment> segments_;
};

// An array index as RFC 6901 writes it: "0", or digits with no leading zero.
std::optional<std::size_t> pointer_array_index(std::string_view segment);

}  // namespace orv::batch
