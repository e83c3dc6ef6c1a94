#include <memory>
#include <optional>
#include <utility>

#include "engine/engine.h"
#include "orv/client.h"

namespace orv {

using detail::job;

struct plate_client::engine : detail::engine {
  using detail::engine::engine;
};

plate_client::plate_client(const client_options& options) : engine_(std::make_unique<engine>(options)) {}

// From one of the client's own callbacks the worker cannot wait for itself:
// it finishes the photos' ends once the callback returns, and then destroys
// the engine itself.
plate_client::~plate_client() {
  if (engine_->let_go()) static_cast<void>(engine_.release());
}

const std::string& plate_client::problem() const { return engine_->problem(); }

namespace {

std::unique_ptr<job> photo_job(detail::photo_input input) {
  auto photo = std::make_unique<job>();
  photo->input = std::move(input);
  return photo;
}

// A future for the photo, or nothing when it was not taken (max_pending
// photos were pending and `wait` was not set); then bytes handed over go
// back to `given_back`.
std::optional<std::future<plate_result>> submit_for_future(detail::engine& engine, detail::photo_input input,
                                                           bool wait, std::string* given_back = nullptr) {
  auto photo = photo_job(std::move(input));
  auto& promise = photo->completion.emplace<std::promise<plate_result>>();
  std::future<plate_result> result = promise.get_future();
  if (engine.submit(photo, wait)) return result;
  if (given_back != nullptr) *given_back = std::move(std::get<detail::owned_bytes>(photo->input).bytes);
  return std::nullopt;
}

// False when the photo was not taken; its callback is then never called.
bool submit_with_callback(detail::engine& engine, detail::photo_input input, plate_client::callback done, bool wait,
                          std::string* given_back = nullptr) {
  auto photo = photo_job(std::move(input));
  photo->completion = std::move(done);
  if (engine.submit(photo, wait)) return true;
  if (given_back != nullptr) *given_back = std::move(std::get<detail::owned_bytes>(photo->input).bytes);
  return false;
}

// A blocking call on the worker's own thread would wait for itself.
plate_result refused_on_worker() {
  plate_result refused;
  refused.status = photo_status::transfer_error;
  refused.error = "called from the client's own callback, where it would wait for itself for ever";
  return refused;
}

}  // namespace

plate_result plate_client::recognize_file(const std::string& path) {
  // Tested before submitting, so a refused call leaves no photo behind in the engine.
  if (engine_->on_worker()) return refused_on_worker();
  return submit_file(path).get();
}

plate_result plate_client::recognize_bytes(std::string_view bytes) {
  if (engine_->on_worker()) return refused_on_worker();
  // Blocking in get() keeps the caller's bytes in place until the result is ready.
  return submit_bytes(bytes).get();
}

std::future<plate_result> plate_client::submit_file(const std::string& path) {
  return *submit_for_future(*engine_, detail::photo_path{path}, true);
}

bool plate_client::submit_file(const std::string& path, callback done) {
  return submit_with_callback(*engine_, detail::photo_path{path}, std::move(done), true);
}

std::future<plate_result> plate_client::submit_bytes(std::string_view bytes) {
  return *submit_for_future(*engine_, detail::borrowed_bytes{bytes}, true);
}

bool plate_client::submit_bytes(std::string_view bytes, callback done) {
  return submit_with_callback(*engine_, detail::borrowed_bytes{bytes}, std::move(done), true);
}

std::future<plate_result> plate_client::submit_bytes(std::string&& bytes) {
  return *submit_for_future(*engine_, detail::owned_bytes{std::move(bytes)}, true);
}

bool plate_client::submit_bytes(std::string&& bytes, callback done) {
  return submit_with_callback(*engine_, detail::owned_bytes{std::move(bytes)}, std::move(done), true, &bytes);
}

std::future<plate_result> plate_client::submit_open_file(int fd) {
  return *submit_for_future(*engine_, detail::open_file{detail::unique_fd(fd)}, true);
}

bool plate_client::submit_open_file(int fd, callback done) {
  return submit_with_callback(*engine_, detail::open_file{detail::unique_fd(fd)}, std::move(done), true);
}

std::future<plate_result> plate_client::submit_file_at(int directory_fd, const std::string& name, bool follow_link) {
  return *submit_for_future(*engine_, detail::file_in_directory{directory_fd, name, follow_link}, true);
}

bool plate_client::submit_file_at(int directory_fd, const std::string& name, bool follow_link, callback done) {
  return submit_with_callback(*engine_, detail::file_in_directory{directory_fd, name, follow_link}, std::move(done),
                              true);
}

std::optional<std::future<plate_result>> plate_client::try_submit_file(const std::string& path) {
  return submit_for_future(*engine_, detail::photo_path{path}, false);
}

bool plate_client::try_submit_file(const std::string& path, callback done) {
  return submit_with_callback(*engine_, detail::photo_path{path}, std::move(done), false);
}

std::optional<std::future<plate_result>> plate_client::try_submit_bytes(std::string_view bytes) {
  return submit_for_future(*engine_, detail::borrowed_bytes{bytes}, false);
}

bool plate_client::try_submit_bytes(std::string_view bytes, callback done) {
  return submit_with_callback(*engine_, detail::borrowed_bytes{bytes}, std::move(done), false);
}

std::optional<std::future<plate_result>> plate_client::try_submit_bytes(std::string&& bytes) {
  return submit_for_future(*engine_, detail::owned_bytes{std::move(bytes)}, false, &bytes);
}

bool plate_client::try_submit_bytes(std::string&& bytes, callback done) {
  return submit_with_callback(*engine_, detail::owned_bytes{std::move(bytes)}, std::move(done), false, &bytes);
}

void plate_client::wind_down() { engine_->wind_down(); }

void plate_client::cancel() { engine_->cancel(); }

}  // namespace orv
