// How long one read takes to be decided against a large watch list: the
// index must keep it far below a millisecond at 100,000 entries, where a
// scan of every entry would not.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "reads/plate_text.h"
#include "reads/watch_index.h"
#include "reads/watch_list.h"

namespace {

using namespace orv::batch;

std::string random_plate(std::mt19937& random) {
  static const std::string letters = "ABCDEFGHJKLMNPRSTUVWXYZ";
  static const std::string digits = "0123456789";
  std::string plate;
  const auto pick = [&](const std::string& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  plate += pick(letters);
  plate += pick(letters);
  for (int i = 0; i < 3; ++i) plate += pick(digits);
  plate += pick(letters);
  plate += pick(letters);
  return plate;
}

struct list_and_reads {
  std::unique_ptr<watch_index> index;
  std::vector<std::string> reads;
};

list_and_reads make(std::size_t entries, half_edits max_distance) {
  std::mt19937 random(7);
  std::string list;
  std::vector<std::string> plates;
  for (std::size_t i = 0; i < entries; ++i) {
    plates.push_back(random_plate(random));
    list += plates.back() + ",entry\n";
  }
  std::vector<watch_entry> parsed;
  std::string problem;
  read_watch_list(list, "bench", parsed, problem);
  list_and_reads made{std::make_unique<watch_index>(std::move(parsed), max_distance), {}};
  // Half the reads near an entry (one confusion), half strangers.
  for (std::size_t i = 0; i < 1000; ++i) {
    std::string read = i % 2 ? random_plate(random) : plates[i % plates.size()];
    if (i % 2 == 0) read[2] = read[2] == '0' ? 'O' : '0';
    made.reads.push_back(read);
  }
  return made;
}

void BM_DecideOneRead(benchmark::State& state) {
  const auto made = make(static_cast<std::size_t>(state.range(0)), static_cast<half_edits>(state.range(1)));
  std::size_t next = 0;
  std::size_t matched = 0;
  for (auto _ : state) {
    const auto match = made.index->decide(made.reads[next], "gate");
    matched += match ? 1 : 0;
    benchmark::DoNotOptimize(match);
    next = (next + 1) % made.reads.size();
  }
  state.counters["matched"] = benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}
// Entries, and the match distance in half edits (2: the default of one edit).
BENCHMARK(BM_DecideOneRead)->Args({1000, 2})->Args({100000, 2})->Args({100000, 4})->Unit(benchmark::kMicrosecond);

void BM_BuildIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make(static_cast<std::size_t>(state.range(0)), 2));
}
BENCHMARK(BM_BuildIndex)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
