// The walk of a tree one directory wide and DEPTH deep, its one photo at
// the bottom: the time per level stays flat as the tree deepens when each
// level costs its name, not the path above it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "source/photo_source.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "walk benchmark: %s\n", what);
  std::exit(1);
}

// top/d/d/.../d/deep.jpg, made through descriptors: the path is longer than
// the kernel takes whole.
void make_deep_tree(const std::string& top, long depth) {
  int directory = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(directory != -1, "cannot open the scratch directory");
  for (long level = 0; level < depth; ++level) {
    require(::mkdirat(directory, "d", 0700) == 0, "cannot make a level");
    const int below = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(below != -1, "cannot enter a level");
    ::close(directory);
    directory = below;
  }
  const int photo = ::openat(directory, "deep.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  require(photo != -1 && ::write(photo, "photo", 5) == 5, "cannot write the photo");
  ::close(photo);
  ::close(directory);
}

void walk_deep_tree(benchmark::State& state) {
  char scratch[] = "/tmp/orv-walk-bench-XXXXXX";
  require(::mkdtemp(scratch) != nullptr, "cannot make a scratch directory");
  make_deep_tree(scratch, state.range(0));
  orv::batch::photo_sources sources;
  sources.arguments = {scratch};
  for (auto _ : state) {
    const auto photos = orv::batch::collect_photos(sources);
    require(photos.size() == 1 && photos[0].problem.empty(), "the walk did not find the one photo");
    benchmark::DoNotOptimize(photos.data());
  }
  // GNU rm removes a tree of any depth.
  const std::string remove = std::string("rm -rf ") + scratch;
  require(std::system(remove.c_str()) == 0, "cannot remove the scratch tree");
}

BENCHMARK(walk_deep_tree)->Arg(2500)->Arg(5000)->Arg(10000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
