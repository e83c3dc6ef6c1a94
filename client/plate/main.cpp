#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "plate_request.h"
#include "settings.h"

int main(int argc, char* argv[]) {
  // A reader that goes away (`orv-plate car.jpg | head -c 10`) must make the
  // next write fail, ending in status 2, not end the process by a signal.
  // libcurl ignores SIGPIPE only inside a transfer and restores what it
  // found, so the code line after it would still be fatal without this.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc <= 1) {
    // The usage line: "usage: PROGRAM PLATE-IMAGE-PATH".
    std::printf("用法: %s 车牌图片路径\n", argc == 1 ? argv[0] : "orv-plate");
    std::fflush(stdout);
    return 1;
  }

  // A connection opened later takes the lowest free descriptor: with standard
  // output closed, the answer would be written into the connection itself.
  if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) {
    std::fputs("orv-plate: standard output is closed; the answer would have nowhere to go\n", stderr);
    return 1;
  }

  std::string problem;
  auto settings = load_settings(problem);
  if (!settings) {
    std::fprintf(stderr, "orv-plate: %s\n", problem.c_str());
    return 1;
  }
  return lincesePlate(settings->access_token, argv[1]);
}
