// Reads a text on standard input and writes it minified; exits 3, writing
// nothing, when the minifier refuses it as JSON.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "json_text.h"

int main() {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const auto minified = minify_json(text);
  if (!minified) return 3;
  return std::fwrite(minified->data(), 1, minified->size(), stdout) == minified->size() ? 0 : 1;
}
