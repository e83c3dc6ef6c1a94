/*
 * Builds JSON text for plate reads by appending to a string, with the array function calling the
 * other two for a read's fields and its watch distance.
 */
#include "results/reads_text.h"

#include "results/json_text.h"
#include "results/utf8.h"

namespace orv::batch {

// Whole-number arithmetic: with two half edits to an edit, 3 gives 1 and a remainder, so "1.5".
std::string distance_text(half_edits distance) {
  std::string text = std::to_string(distance / half_edits_per_edit);
  if (distance % half_edits_per_edit != 0) text += ".5";
  return text;
}

std::string fields_json(const plate_read& read) {
  std::string text(1, '{');
  for (const auto& [name, value] : read.fields) {
    if (text.size() > 1) text.push_back(',');
    text.append(json_string(name));
    text.push_back(':');
    // The value goes in unquoted and unescaped, so it must already be JSON text; only the name is
    // escaped here.
    text.append(value);
  }
  text.push_back('}');
  return text;
}

std::string reads_json(const std::vector<decided_read>& reads) {
  std::string text = "[";
  for (const auto& decided : reads) {
    // Longer than the opening bracket means a read came before; no reads at all give "[]".
    if (text.size() > 1) text += ',';
    text += "{\"plate\":" + json_string(decided.read.plate);
    text += ",\"normalized\":" + json_string(decided.read.normalized);
    text += ",\"fields\":" + fields_json(decided.read);
    if (decided.watch) {
      // A list is the user's file, not necessarily UTF-8.
      text += ",\"watch\":{\"label\":" + json_string(replace_invalid_utf8(decided.watch->label));
      text += ",\"entry\":" + json_string(replace_invalid_utf8(decided.watch->entry));
      text += ",\"distance\":" + distance_text(decided.watch->distance) + "}";
    }
    text += '}';
  }
  return text + "]";
}

}  // namespace orv::batch
