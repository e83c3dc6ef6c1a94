// Drives orv::plate_client through one scenario against the server that the
// environment names (ORV_HOST, ORV_CA_BUNDLE, and ORV_ACCESS_TOKEN or the
// client credentials, read by client_options::from_environment) and prints
// what came back, one JSON object a line, for run_api_tests.py to check
// beside what the server saw.
//
//   api_driver files PATH...                 recognize_file on each, one after another
//   api_driver bytes SIZE                    recognize_bytes on SIZE made-up bytes, then rss
//   api_driver threads THREADS EACH PATH     THREADS threads submit EACH photos each
//   api_driver cancel COUNT PATH             submits COUNT, a timer signal cancels
//   api_driver destroy COUNT PATH            submits COUNT, destroys the client at once
//   api_driver paced COUNT GAP_MS PATH       recognize_file COUNT times, GAP_MS apart
//   api_driver self-destroy COUNT FAST SLOW  FAST's callback destroys the client, COUNT SLOW pending
//   api_driver resubmit MODE LIMIT SLOW      callbacks submit again, LIMIT times in all, on a client that
//                                            cannot send (MODE broken) or is being destroyed (destroyed)
//   api_driver resubmit-forever WAY COUNT BEFORE MISSING
//                                            COUNT callbacks that always submit MISSING again; after
//                                            BEFORE calls, wind_down() or destroy (WAY): do they end?
//   api_driver pending FAST SLOW             max_pending 2: try_submit refused, a submit waits for room
//   api_driver wound PATH                    wind_down(), then a blocking call and a future
//   api_driver cancel-waiting PATH           cancel() while the photo waits for its retry
//   api_driver idle COUNT GAP_MS PATH        COUNT calls, each after GAP_MS idle: how many took 250 ms or more
//   api_driver budget DOWN OK FLAKY          100 DOWN, then 10 OK, then one FLAKY, each waited for
//   api_driver rate-behind-retry BUSY PATH   BUSY waits far off for its retry; 10 PATH go meanwhile
//   api_driver attempts COUNT PATH           COUNT futures: their statuses and attempts in all
//   api_driver fork PATH WAYS                a child after fork() submits (WAYS future, or both with
//                                            a callback), then the parent
//   api_driver permitted COUNT GAP_MS PATH   submits COUNT at once; a start permit lets one
//                                            attempt start every GAP_MS, and counts and times them
//   api_driver built                         whether it runs under ThreadSanitizer or AddressSanitizer

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orv/client.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
constexpr bool under_thread_sanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void print_result(const orv::plate_result& result) {
  std::cout << "{\"status\":\"" << orv::status_name(result.status) << "\",\"http_status\":" << result.http_status
            << ",\"curl_code\":" << result.curl_code << ",\"attempts\":" << result.attempts
            << ",\"answer\":" << json_text(result.answer) << ",\"error\":" << json_text(result.error) << "}\n";
}

void print_counts(const std::map<std::string, int>& counts) {
  std::cout << "{";
  const char* comma = "";
  for (const auto& [name, count] : counts) {
    std::cout << comma << json_text(name) << ":" << count;
    comma = ",";
  }
  std::cout << "}\n";
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The same bytes run_api_tests.py expects: i * 7 + 3 modulo 251.
std::string made_up_photo(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

orv::plate_client* signalled_client = nullptr;

// The start permit of "permitted": one attempt every gap, by its own clock.
std::atomic<int> permits_granted{0};
std::atomic<int> permits_refused{0};
std::vector<std::chrono::steady_clock::time_point> permits_granted_at;  // on the worker only

void cancel_on_signal(int) { signalled_client->cancel(); }

// How deep in callbacks the thread is: above 1 when a result was delivered
// from inside a submit that a callback made.
thread_local int callback_depth = 0;

// Counts of what came back, and a promise kept when `expected` have.
struct tally {
  explicit tally(int expected_results) : expected(expected_results) {}
  void add(const std::string& what) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++counts[what];
    if (++results == expected) all.set_value();
  }
  bool wait(std::chrono::seconds most) { return all.get_future().wait_for(most) == std::future_status::ready; }
  std::mutex mutex;
  std::map<std::string, int> counts;
  int results = 0;
  const int expected;
  std::promise<void> all;
};

int run_misuse(const orv::client_options& options, orv::plate_client& client,
               const std::vector<std::string>& arguments) {
  const std::string& scenario = arguments.at(0);
  if (scenario == "self-destroy") {
    const int count = std::stoi(arguments.at(1));
    auto* owned = new orv::plate_client(options);
    tally seen(count + 1);
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(count + 1));
    const auto done = [&](std::size_t slot, const orv::plate_result& result) {
      if (++calls[slot] != 1) seen.add("callback run twice");
      if (slot == 0) delete owned;
      seen.add(orv::status_name(result.status));
    };
    owned->submit_file(arguments.at(2), [&done](orv::plate_result result) { done(0, result); });
    for (int i = 1; i <= count; ++i) {
      owned->submit_file(arguments.at(3), [&done, i](orv::plate_result result) {
        done(static_cast<std::size_t>(i), result);
      });
    }
    if (!seen.wait(std::chrono::seconds(30))) seen.counts["callbacks missing"] = 1;
    {
      const std::lock_guard<std::mutex> lock(seen.mutex);
      print_counts(seen.counts);
    }
    // The worker ends by itself once the last callback has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  }
  if (scenario == "resubmit") {
    const std::string& mode = arguments.at(1);
    const int limit = std::stoi(arguments.at(2));
    const std::string& slow = arguments.at(3);
    orv::client_options broken = options;
    if (mode == "broken") broken.jobs = 0;
    auto* resubmitting = new orv::plate_client(broken);
    std::atomic<int> submitted{0};
    std::atomic<int> deepest{0};
    tally seen(limit);
    std::function<void(orv::plate_result)> again = [&](orv::plate_result result) {
      ++callback_depth;
      deepest = std::max(deepest.load(), callback_depth);
      seen.add(orv::status_name(result.status));
      if (result.status != orv::photo_status::ok && submitted.fetch_add(1) < limit &&
          !resubmitting->submit_file(slow, again)) {
        const std::lock_guard<std::mutex> lock(seen.mutex);
        ++seen.counts["refused"];
      }
      --callback_depth;
    };
    submitted = 4;
    for (int i = 0; i < 4; ++i) resubmitting->submit_file(slow, again);
    if (mode == "destroyed") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Every callback has run once the destructor returns.
      delete resubmitting;
    } else {
      if (!seen.wait(std::chrono::seconds(60))) seen.counts["callbacks missing"] = 1;
      delete resubmitting;
    }
    const std::lock_guard<std::mutex> lock(seen.mutex);
    seen.counts["deepest"] = deepest;
    print_counts(seen.counts);
    return 0;
  }
  if (scenario == "resubmit-forever") {
    // Every callback submits its photo again, whatever it came to, as a
    // program that keeps a queue full would; the photos end at once (a file
    // that is not there), so the callbacks come as fast as the client can
    // call them. Once `before` have run, the client winds down (WAY wind-down)
    // or is destroyed (WAY destroy); what counts is whether the callbacks end,
    // and how many ran after that, against the photos pending then.
    const std::string& way = arguments.at(1);
    const int count = std::stoi(arguments.at(2));
    const int before = std::stoi(arguments.at(3));
    const std::string& missing = arguments.at(4);
    auto* client_of_loop = new orv::plate_client(options);
    std::mutex mutex;
    std::condition_variable changed;
    int taken = 0, called = 0, refused = 0, taken_at_end = -1, called_at_end = -1;
    std::function<void(orv::plate_result)> again = [&](orv::plate_result) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++called;
      if (client_of_loop->submit_file(missing, again)) {
        ++taken;
      } else {
        ++refused;
      }
      changed.notify_all();
    };
    {
      const std::lock_guard<std::mutex> lock(mutex);
      for (int i = 0; i < count; ++i) taken += client_of_loop->submit_file(missing, again) ? 1 : 0;
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return called >= before; });
    // Under the callbacks' own lock: no callback counts between the two
    // readings and the call that ends the loop.
    taken_at_end = taken;
    called_at_end = called;
    std::thread destroying;
    std::atomic<bool> destroyed{false};
    if (way == "wind-down") {
      client_of_loop->wind_down();
    } else {
      destroying = std::thread([&] {
        delete client_of_loop;
        destroyed = true;
        const std::lock_guard<std::mutex> told(mutex);
        changed.notify_all();
      });
    }
    // Ended: every photo taken has had its callback. 30 s only guards the
    // report of a loop that never ends; an ending one takes no time at all.
    const bool ended = changed.wait_for(lock, std::chrono::seconds(30), [&] {
      return taken == called && (way == "wind-down" || destroyed.load());
    });
    std::map<std::string, int> counts;
    counts["ended"] = ended ? 1 : 0;
    counts["every photo taken called back"] = taken == called ? 1 : 0;
    // wind_down() is over when it returns; a destructor begins to refuse
    // only somewhere inside, after the readings above.
    if (way == "wind-down") {
      counts["taken after the end began"] = taken - taken_at_end;
      counts["callbacks after within the photos pending"] = called - called_at_end <= taken_at_end - called_at_end;
      counts["refused as often as called after"] = refused == called - called_at_end;
    }
    print_counts(counts);
    std::cout.flush();
    lock.unlock();
    // A loop that never ended would keep the destructor from returning.
    if (!ended) std::_Exit(0);
    if (destroying.joinable()) destroying.join();
    if (way == "wind-down") delete client_of_loop;
    return 0;
  }
  if (scenario == "pending") {
    orv::client_options bounded = options;
    bounded.max_pending = 2;
    // Declared before the client, whose destructor may still end a photo
    // and so count it.
    std::atomic<int> ended{0};
    orv::plate_client small(bounded);
    std::map<std::string, int> counts;
    std::vector<std::future<orv::plate_result>> futures;
    for (int i = 0; i < 2; ++i) {
      small.submit_file(arguments.at(2), [&ended](orv::plate_result) { ++ended; });
    }
    const auto before = std::chrono::steady_clock::now();
    if (!small.try_submit_file(arguments.at(1))) ++counts["try future refused"];
    if (!small.try_submit_bytes(std::string("A12345"), [](orv::plate_result) { std::abort(); })) {
      ++counts["try callback refused"];
    }
    if (std::chrono::steady_clock::now() - before < std::chrono::seconds(1)) ++counts["tries returned at once"];
    std::future<orv::plate_result> waited = small.submit_file(arguments.at(1));
    if (ended.load() >= 1) ++counts["submit returned after an end"];
    ++counts[std::string("waited ") + orv::status_name(waited.get().status)];
    print_counts(counts);
    return 0;
  }
  if (scenario == "wound") {
    client.wind_down();
    print_result(client.recognize_file(arguments.at(1)));
    print_result(client.submit_bytes(std::string("A12345")).get());
    return 0;
  }
  if (scenario == "cancel-waiting") {
    std::future<orv::plate_result> waiting = client.submit_file(arguments.at(1));
    // Its first attempt is answered at once; its retry waits far longer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client.cancel();
    print_result(waiting.get());
    return 0;
  }
  if (scenario == "idle") {
    const int count = std::stoi(arguments.at(1));
    const std::chrono::milliseconds gap(std::stoi(arguments.at(2)));
    std::map<std::string, int> counts;
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(gap);
      const auto start = std::chrono::steady_clock::now();
      const orv::plate_result result = client.recognize_file(arguments.at(3));
      ++counts[orv::status_name(result.status)];
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(250)) ++counts["late"];
    }
    print_counts(counts);
    return 0;
  }
  if (scenario == "budget") {
    std::map<std::string, int> counts;
    const auto each = [&](const std::string& path, int count, const std::string& what) {
      std::vector<std::future<orv::plate_result>> futures;
      for (int i = 0; i < count; ++i) futures.push_back(client.submit_file(path));
      for (auto& future : futures) {
        const orv::plate_result result = future.get();
        ++counts[what + " " + orv::status_name(result.status) + " in " + std::to_string(result.attempts)];
      }
    };
    each(arguments.at(1), 100, "down");
    each(arguments.at(2), 10, "up");
    each(arguments.at(3), 1, "flaky");
    print_counts(counts);
    return 0;
  }
  if (scenario == "rate-behind-retry") {
    std::future<orv::plate_result> busy = client.submit_file(arguments.at(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::future<orv::plate_result>> futures;
    for (int i = 0; i < 10; ++i) futures.push_back(client.submit_file(arguments.at(2)));
    std::map<std::string, int> counts;
    for (auto& future : futures) ++counts[orv::status_name(future.get().status)];
    client.cancel();
    ++counts[std::string("busy ") + orv::status_name(busy.get().status)];
    print_counts(counts);
    return 0;
  }
  if (scenario == "attempts") {
    std::vector<std::future<orv::plate_result>> futures;
    for (int i = 0; i < std::stoi(arguments.at(1)); ++i) futures.push_back(client.submit_file(arguments.at(2)));
    std::map<std::string, int> counts;
    for (auto& future : futures) {
      const orv::plate_result result = future.get();
      ++counts[orv::status_name(result.status)];
      counts["attempts"] += result.attempts;
    }
    print_counts(counts);
    return 0;
  }
  if (scenario == "fork") {
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
      std::map<std::string, int> counts;
      std::vector<std::future<orv::plate_result>> answers;
      answers.push_back(client.submit_file(arguments.at(1)));
      std::promise<orv::plate_result> called;
      if (arguments.at(2) == "both") {
        client.submit_file(arguments.at(1), [&called](orv::plate_result result) { called.set_value(result); });
        answers.push_back(called.get_future());
      }
      for (auto& waited : answers) {
        if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          ++counts["child never answered"];
          continue;
        }
        const orv::plate_result result = waited.get();
        ++counts[std::string("child ") + orv::status_name(result.status)];
        if (result.error.find("another process") != std::string::npos) ++counts["child told why"];
      }
      print_counts(counts);
      std::cout.flush();
      // The child leaves without running the parent's destructors.
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    print_counts({{"child exit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}});
    print_result(client.recognize_file(arguments.at(1)));
    return 0;
  }
  std::cerr << "api_driver: unknown scenario " << scenario << '\n';
  return 64;
}

int run(const orv::client_options& options, orv::plate_client& client, const std::vector<std::string>& arguments) {
  const std::string& scenario = arguments.at(0);
  if (scenario == "files") {
    for (std::size_t i = 1; i < arguments.size(); ++i) print_result(client.recognize_file(arguments[i]));
    return 0;
  }
  if (scenario == "bytes") {
    const std::string photo = made_up_photo(std::stoull(arguments.at(1)));
    const long before = peak_rss_kib();
    print_result(client.recognize_bytes(photo));
    print_counts({{"rss_before_kib", static_cast<int>(before)}, {"rss_after_kib", static_cast<int>(peak_rss_kib())}});
    return 0;
  }
  if (scenario == "threads") {
    const int threads = std::stoi(arguments.at(1));
    const int each = std::stoi(arguments.at(2));
    const std::string& path = arguments.at(3);
    std::mutex mutex;
    std::map<std::string, int> counts;
    std::vector<std::atomic<int>> calls(static_cast<std::size_t>(threads * each));
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
      submitters.emplace_back([&, t] {
        std::vector<std::future<orv::plate_result>> futures;
        std::vector<std::promise<void>> done(static_cast<std::size_t>(each));
        for (int i = 0; i < each; ++i) {
          const std::size_t slot = static_cast<std::size_t>(t * each + i);
          if (i % 2 == 0) {
            futures.push_back(client.submit_file(path));
            continue;
          }
          client.submit_file(path, [&, slot, i](orv::plate_result result) {
            ++calls[slot];
            {
              const std::lock_guard<std::mutex> lock(mutex);
              ++counts[std::string("callback ") + orv::status_name(result.status)];
            }
            done[static_cast<std::size_t>(i)].set_value();
          });
        }
        for (auto& future : futures) {
          const orv::plate_result result = future.get();
          const std::lock_guard<std::mutex> lock(mutex);
          ++counts[std::string("future ") + orv::status_name(result.status)];
        }
        for (int i = 1; i < each; i += 2) done[static_cast<std::size_t>(i)].get_future().wait();
      });
    }
    for (auto& submitter : submitters) submitter.join();
    for (std::size_t slot = 0; slot < calls.size(); ++slot) {
      if (slot % 2 == 1 && calls[slot] != 1) ++counts["callbacks not run once"];
    }
    print_counts(counts);
    return 0;
  }
  if (scenario == "cancel") {
    const int count = std::stoi(arguments.at(1));
    std::vector<std::future<orv::plate_result>> futures;
    for (int i = 0; i < count; ++i) futures.push_back(client.submit_file(arguments.at(2)));
    signalled_client = &client;
    ::signal(SIGALRM, cancel_on_signal);
    itimerval timer{};
    timer.it_value.tv_usec = 500'000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    std::map<std::string, int> counts;
    for (auto& future : futures) ++counts[orv::status_name(future.get().status)];
    print_counts(counts);
    // Sent as usual after the cancel.
    print_result(client.recognize_bytes("after the cancel"));
    return 0;
  }
  if (scenario == "destroy") {
    const int count = std::stoi(arguments.at(1));
    auto calls = std::make_shared<std::vector<std::atomic<int>>>(static_cast<std::size_t>(count));
    std::vector<std::future<orv::plate_result>> futures;
    {
      std::string problem;
      orv::plate_client doomed(*orv::client_options::from_environment(problem));
      for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
          futures.push_back(doomed.submit_file(arguments.at(2)));
        } else {
          doomed.submit_file(arguments.at(2), [calls, i](orv::plate_result) { ++(*calls)[static_cast<std::size_t>(i)]; });
        }
      }
    }
    std::map<std::string, int> counts;
    for (auto& future : futures) {
      if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ++counts["future not ready"];
        continue;
      }
      ++counts[std::string("future ") + orv::status_name(future.get().status)];
    }
    for (int i = 1; i < count; i += 2) {
      if ((*calls)[static_cast<std::size_t>(i)] != 1) ++counts["callbacks not run once"];
      else ++counts["callbacks run once"];
    }
    print_counts(counts);
    return 0;
  }
  if (scenario == "permitted") {
    const int count = std::stoi(arguments.at(1));
    std::vector<std::future<orv::plate_result>> futures;
    for (int i = 0; i < count; ++i) futures.push_back(client.submit_file(arguments.at(3)));
    std::map<std::string, int> counts;
    for (auto& future : futures) ++counts[orv::status_name(future.get().status)];
    counts["granted"] = permits_granted.load();
    counts["refused at least"] = permits_refused.load() > 0 ? 1 : 0;
    print_counts(counts);
    // On CLOCK_MONOTONIC, as the stand-in's arrivals are.
    std::cout << "{\"granted at us\":[";
    const char* comma = "";
    for (const auto& at : permits_granted_at) {
      std::cout << comma << std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
      comma = ",";
    }
    std::cout << "]}\n";
    return 0;
  }
  if (scenario == "paced") {
    const int count = std::stoi(arguments.at(1));
    const std::chrono::milliseconds gap(std::stoi(arguments.at(2)));
    for (int i = 0; i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(gap);
      print_result(client.recognize_file(arguments.at(3)));
    }
    return 0;
  }
  return run_misuse(options, client, arguments);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "usage: api_driver SCENARIO [ARGUMENTS]\n";
    return 64;
  }
  if (std::string(argv[1]) == "built") {
    print_counts({{"thread sanitizer", under_thread_sanitizer ? 1 : 0},
                  {"address sanitizer", under_address_sanitizer ? 1 : 0}});
    return 0;
  }
  std::string problem;
  std::optional<orv::client_options> options = orv::client_options::from_environment(problem);
  if (!options) {
    std::cerr << "api_driver: " << problem << '\n';
    return 1;
  }
  if (const char* jobs = std::getenv("API_DRIVER_JOBS")) options->jobs = std::atoi(jobs);
  if (const char* rate = std::getenv("API_DRIVER_RATE")) options->rate = std::atof(rate);
  if (const char* timeout = std::getenv("API_DRIVER_TIMEOUT_MS")) {
    options->attempt_timeout = std::chrono::milliseconds(std::atol(timeout));
  }
  if (std::getenv("API_DRIVER_RETRY_ALL") != nullptr) options->retry_all = true;
  if (std::string(argv[1]) == "permitted" && argc > 3) {
    const std::chrono::milliseconds gap(std::atoi(argv[3]));
    options->start_permit = [gap, last = std::chrono::steady_clock::time_point{}](
                                std::chrono::milliseconds& ask_again_in) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (permits_granted.load() > 0 && now < last + gap) {
        ++permits_refused;
        ask_again_in = std::chrono::ceil<std::chrono::milliseconds>(last + gap - now);
        return false;
      }
      last = now;
      ++permits_granted;
      permits_granted_at.push_back(now);
      return true;
    };
  }
  orv::plate_client client(*options);
  if (!client.problem().empty()) {
    std::cerr << "api_driver: " << client.problem() << '\n';
    return 1;
  }
  return run(*options, client, std::vector<std::string>(argv + 1, argv + argc));
}
