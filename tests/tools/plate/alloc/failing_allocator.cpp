#include "failing_allocator.h"

#include <curl/curl.h>

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The resolver may allocate on a thread of its own.
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> allocation_to_fail{0};
std::atomic<bool> counting{false};
std::atomic<bool> hit{false};
bool trace_failure = false;

// Where the failure strikes, for reading a round's result against libcurl's
// code; only with ALLOC_ROUND_TRACE set, as it writes to standard error.
void print_caller() {
  void* frames[32];
  const int depth = backtrace(frames, 32);
  static constexpr char heading[] = "alloc_round: the failing allocation was asked for by:\n";
  if (write(STDERR_FILENO, heading, sizeof heading - 1) < 0) return;
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

// Whether this allocation is the one to fail; counts it either way.
bool fail_this_one() {
  if (!counting.load()) return false;
  const std::size_t number = allocations.fetch_add(1) + 1;
  if (number != allocation_to_fail.load()) return false;
  hit.store(true);
  if (trace_failure) print_caller();
  return true;
}

void* counted_malloc(std::size_t size) { return fail_this_one() ? nullptr : std::malloc(size); }

void counted_free(void* block) { std::free(block); }

// A failed realloc leaves the block as it was, as the real one does.
void* counted_realloc(void* block, std::size_t size) { return fail_this_one() ? nullptr : std::realloc(block, size); }

char* counted_strdup(const char* text) {
  if (fail_this_one()) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* counted_calloc(std::size_t count, std::size_t size) {
  return fail_this_one() ? nullptr : std::calloc(count, size);
}

}  // namespace

bool install_failing_allocator(std::size_t fail_at) {
  allocation_to_fail.store(fail_at);
  trace_failure = std::getenv("ALLOC_ROUND_TRACE") != nullptr;
  if (curl_global_init_mem(CURL_GLOBAL_ALL, counted_malloc, counted_free, counted_realloc, counted_strdup,
                           counted_calloc) != CURLE_OK) {
    return false;
  }
  // What the client does, not libcurl's own start-up, is under test.
  counting.store(true);
  return true;
}

std::size_t allocations_made() { return allocations.load(); }

bool failure_was_hit() { return hit.load(); }
