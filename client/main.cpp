/*
 * Sends the image named by the first argument with the token from the environment, and returns 1
 * before any request when either is missing.
 */
#include <cstdio>
#include <string>

#include "plate_request.h"
#include "settings.h"

int main(int argc, char* argv[]) {
  if (argc <= 1) {
    std::printf("用法: %s 车牌图片路径\n", argc == 1 ? argv[0] : "orv-plate");
    std::fflush(stdout);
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
