#pragma once

#include <clocale>
#include <string>

// Runs `check(name)` under each of a few non-C locales that the machine has,
// with LC_ALL set to it, and restores the process's locale afterwards. Returns
// how many were available, so a caller can skip when the machine has none.
// Latin-1 locales matter most: there the <cctype> functions treat 0xE4 as a
// letter and map its case, while UTF-8 locales leave single high bytes alone.
template <class Check>
int for_each_other_locale(Check check) {
  static constexpr const char* candidates[] = {
      "de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE", "fr_FR.ISO-8859-1", "fr_FR.iso88591", "en_US.ISO-8859-1",
      "en_US.iso88591",   "en_US",          "C.UTF-8", "C.utf8",          "en_US.UTF-8",    "en_US.utf8",
  };
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  int available = 0;
  for (const char* name : candidates) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++available;
    check(name);
  }
  std::setlocale(LC_ALL, saved.c_str());
  return available;
}
