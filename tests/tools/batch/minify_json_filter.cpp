// Minifies texts one after another, so that a check of thousands of texts
// starts one process (which under the sanitizers is most of the cost). Each
// text on standard input is its length in decimal, a line end, and its
// bytes; each answer on standard output is "taken LENGTH\n" and the minified
// bytes, or "refused\n" when the minifier refuses the text as JSON.
#include <cstdio>
#include <string>

#include "results/json_text.h"

int main() {
  for (unsigned long length = 0; std::scanf("%lu", &length) == 1;) {
    if (std::getchar() != '\n') return 2;
    std::string text(length, '\0');
    if (length > 0 && std::fread(text.data(), 1, length, stdin) != length) return 2;
    const auto minified = orv::batch::minify_json(text);
    if (minified) {
      std::printf("taken %zu\n", minified->size());
      std::fwrite(minified->data(), 1, minified->size(), stdout);
    } else {
      std::fputs("refused\n", stdout);
    }
    if (std::fflush(stdout) != 0) return 1;
  }
  return std::feof(stdin) ? 0 : 2;
}
