#include "reads/plate_reads.h"

#include <algorithm>

#include "reads/plate_text.h"

namespace orv::batch {

namespace {

bool indices_agree(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(shared), b.begin());
}

}  // namespace

std::vector<plate_read> reads_of(const read_layout& layout, std::string_view answer) {
  std::vector<plate_read> reads;
  // One parser per thread: results are formatted on the client's thread,
  // and a parser keeps its buffers for the next answer.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(answer.data(), answer.size()).get(document) != simdjson::SUCCESS) return reads;

  std::vector<std::vector<answer_pointer::match>> field_matches;
  field_matches.reserve(layout.fields.size());
  for (const auto& field : layout.fields) field_matches.push_back(field.second.find(document));

  for (const auto& found : layout.plate.find(document)) {
    std::string_view written;
    // A NUL is no character of a plate, and no text column would take it.
    if (found.value.get_string().get(written) != simdjson::SUCCESS || written.find('\0') != std::string_view::npos) {
      continue;
    }
    auto normalized = normalized_plate(written);
    if (!normalized || normalized->empty()) continue;
    plate_read read{std::string(written), std::move(*normalized), {}};
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
      for (const auto& candidate : field_matches[i]) {
        if (!indices_agree(candidate.indices, found.indices)) continue;
        read.fields.emplace_back(layout.fields[i].first, simdjson::minify(candidate.value));
        break;
      }
    }
    reads.push_back(std::move(read));
  }
  return reads;
}

}  // namespace orv::batch
