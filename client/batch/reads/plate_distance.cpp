/*
 * Measures how far apart two plates are, in half edits, and gives up once the limit is out of
 * reach. plate_distance fills the edit table with two rows that swap roles, and asks
 * confusion_class_of whether a mismatch costs one half or two.
 */
#include "reads/plate_distance.h"

#include <algorithm>
#include <vector>

namespace orv::batch {

char32_t confusion_class_of(char32_t code_point) {
  switch (code_point) {
    case U'O':
    case U'D':
    case U'Q':
      return U'0';
    case U'I':
    case U'L':
      return U'1';
    case U'Z':
      return U'2';
    case U'S':
      return U'5';
    case U'G':
      return U'6';
    case U'B':
      return U'8';
    default:
      return code_point;
  }
}

half_edits plate_distance(const std::u32string& a, const std::u32string& b, half_edits limit) {
  const std::size_t length_gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // Each character of difference in length costs an insertion or deletion: lengths 5 and 7 are at
  // least 4 apart, so a limit of 3 ends here.
  if (length_gap * half_edits_per_edit > limit) return limit + 1;
  // One row of the table at a time; a row whose least entry passes the
  // limit cannot lead to a distance within it.
  std::vector<half_edits> previous(b.size() + 1);
  std::vector<half_edits> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<half_edits>(j) * half_edits_per_edit;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<half_edits>(i) * half_edits_per_edit;
    half_edits least = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      half_edits replace = 0;
      if (a[i - 1] != b[j - 1]) {
        // "8" against "B" costs 1, "8" against "3" costs 2.
        replace = confusion_class_of(a[i - 1]) == confusion_class_of(b[j - 1]) ? 1 : half_edits_per_edit;
      }
      current[j] = std::min({previous[j - 1] + replace, previous[j] + half_edits_per_edit,
                             current[j - 1] + half_edits_per_edit});
      least = std::min(least, current[j]);
    }
    if (least > limit) return limit + 1;
    previous.swap(current);
  }
  // After the swap the finished row is in previous, which also holds the answer when `a` is empty
  // and the loop never ran.
  return std::min(previous[b.size()], limit + 1);
}

}  // namespace orv::batch
