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
//   api_driver permitted COUNT GAP_MS PATH   submits COUNT at once; a start permit lets one
//                                            attempt start every GAP_MS, and counts them

#include <sys/resource.h>
#include <sys/time.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

void cancel_on_signal(int) { signalled_client->cancel(); }

int run(orv::plate_client& client, const std::vector<std::string>& arguments) {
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
  std::cerr << "api_driver: unknown scenario " << scenario << '\n';
  return 64;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "usage: api_driver SCENARIO [ARGUMENTS]\n";
    return 64;
  }
  std::string problem;
  std::optional<orv::client_options> options = orv::client_options::from_environment(problem);
  if (!options) {
    std::cerr << "api_driver: " << problem << '\n';
    return 1;
  }
  if (const char* jobs = std::getenv("API_DRIVER_JOBS")) options->jobs = std::atoi(jobs);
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
      return true;
    };
  }
  orv::plate_client client(*options);
  if (!client.problem().empty()) {
    std::cerr << "api_driver: " << client.problem() << '\n';
    return 1;
  }
  return run(client, std::vector<std::string>(argv + 1, argv + argc));
}
