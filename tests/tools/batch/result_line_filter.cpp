// Reads an answer body on standard input and writes the result line of a
// photo at the path given as the first argument that got that answer.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "results/result_line.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fputs("usage: result_line_filter PATH < answer\n", stderr);
    return 1;
  }
  orv::batch::photo_result result;
  result.path = argv[1];
  result.http_status = 200;
  result.attempts = 1;
  result.has_answer = true;
  char buffer[65536];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) result.answer.append(buffer, n);
  const std::string line = orv::batch::result_line(result);
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() ? 0 : 1;
}
