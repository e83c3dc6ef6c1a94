// Recognises plates from a C++ program with orv::plate_client: a photo from
// its file, the same photo from memory, and a few more from several threads
// at once, some waited for through futures and some answered by callbacks.
// The service and the token come from ORV_HOST and ORV_ACCESS_TOKEN, and
// ORV_CA_BUNDLE may name the CAs to trust instead of the system's.
//
//   recognize PHOTO
//
// Prints one line a photo. Exit status: 0 when every photo was recognised,
// 1 when a setting, the photo or a recognition failed, 2 on wrong usage.
// Ctrl-C cancels what is running.

#include <orv/client.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int submitting_threads = 4;

// A lock-free atomic, because a signal handler reads it.
std::atomic<orv::plate_client*> running_client{nullptr};

// cancel() is safe in a signal handler; every pending photo then ends
// interrupted and the program reports it like any other failure.
void cancel_on_interrupt(int) {
  if (orv::plate_client* client = running_client.load()) client->cancel();
}

// Nothing for what is not a regular file: a directory opens as a stream,
// and its first read fails with an exception that istreambuf_iterator
// passes on.
std::optional<std::string> read_whole_file(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  try {
    std::ifstream file(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.is_open() || file.bad()) return std::nullopt;
    return bytes;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// "what: ok (HTTP 200), 1 attempt, 42 ms: {...}", with the reason in place
// of the answer when there is no good one.
bool report(const std::string& what, const orv::plate_result& result) {
  std::cout << what << ": " << orv::status_name(result.status);
  if (result.http_status != 0) std::cout << " (HTTP " << result.http_status << ")";
  std::cout << ", " << result.attempts << (result.attempts == 1 ? " attempt, " : " attempts, ")
            << result.elapsed.count() << " ms: "
            << (result.status == orv::photo_status::ok ? result.answer : result.error) << '\n';
  return result.status == orv::photo_status::ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: recognize PHOTO\n";
    return 2;
  }
  const std::string path = argv[1];

  std::string problem;
  std::optional<orv::client_options> options = orv::client_options::from_environment(problem);
  if (!options) {
    std::cerr << "recognize: " << problem << '\n';
    return 1;
  }
  options->jobs = 8;  // the other settings keep orv-plate-batch's defaults

  const std::optional<std::string> photo = read_whole_file(path);
  if (!photo) {
    std::cerr << "recognize: cannot read the photo " << path << '\n';
    return 1;
  }

  orv::plate_client client(*options);  // one client for the whole program
  if (!client.problem().empty()) {
    std::cerr << "recognize: " << client.problem() << '\n';
    return 1;
  }
  running_client = &client;
  std::signal(SIGINT, cancel_on_interrupt);

  bool all_ok = true;
  // Blocking calls; the second one reuses the first one's connection.
  all_ok &= report("file " + path, client.recognize_file(path));
  all_ok &= report("memory", client.recognize_bytes(*photo));

  // Several threads share the client. Each waits for one photo through a
  // future and leaves one to a callback, which runs on the client's own
  // thread and so only stores its result and counts down.
  std::vector<orv::plate_result> waited(submitting_threads);
  std::vector<orv::plate_result> called_back(submitting_threads);
  std::latch callbacks_done(submitting_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < submitting_threads; ++t) {
    threads.emplace_back([&, t] {
      std::future<orv::plate_result> later = client.submit_file(path);
      // The std::string overload takes the copy over, so nothing here has
      // to outlive the call.
      client.submit_bytes(std::string(*photo), [&, t](orv::plate_result result) {
        called_back[t] = std::move(result);
        callbacks_done.count_down();
      });
      waited[t] = later.get();
    });
  }
  for (std::thread& thread : threads) thread.join();
  callbacks_done.wait();
  for (int t = 0; t < submitting_threads; ++t) {
    all_ok &= report("thread " + std::to_string(t) + " future", waited[t]);
    all_ok &= report("thread " + std::to_string(t) + " callback", called_back[t]);
  }

  std::signal(SIGINT, SIG_DFL);
  running_client = nullptr;
  return all_ok ? 0 : 1;
}
