/*
 * Appends zeros and points at them; a later reallocation invalidates the pointer.
 */
#include "extend.h"

namespace orv {

char* extend(std::string& text, std::size_t count) {
  const std::size_t old_size = text.size();
  text.resize(old_size + count);
  return text.data() + old_size;
}

}  // namespace orv
