/*
 * Turns each public call into a job and hands it to the engine, which does the work. Every submit
 * call wraps its input as a path, borrowed bytes or owned bytes, sets a promise or a callback as
 * the job's completion, and moves the job into engine.submit(). The blocking calls are the future
 * forms followed by get(), refused on the worker's thread.
 */
#include <memory>
#include <utility>

#include "engine/engine.h"
#include "orv/client.h"

namespace orv {

using detail::job;

struct plate_client::engine : detail::engine {
  using detail::engine::engine;
};

plate_client::plate_client(const client_options& options) : engine_(std::make_unique<engine>(options)) {}

// Defaulted here, where engine is a complete type, as deleting it through the pointer needs.
plate_client::~plate_client() = default;

const std::string& plate_client::problem() const { return engine_->problem(); }

namespace {

std::unique_ptr<job> photo_job(detail::photo_input input) {
  auto photo = std::make_unique<job>();
  photo->input = std::move(input);
  return photo;
}

std::future<plate_result> with_future(job& photo) {
  // The promise is built inside the job and travels with it, while the caller keeps the future.
  auto& promise = photo.completion.emplace<std::promise<plate_result>>();
  return promise.get_future();
}

std::future<plate_result> submit_for_future(detail::engine& engine, detail::photo_input input) {
  auto photo = photo_job(std::move(input));
  // The future must be taken before submit(): after the move, photo no longer points to the job.
  auto result = with_future(*photo);
  engine.submit(std::move(photo));
  return result;
}

void submit_with_callback(detail::engine& engine, detail::photo_input input, plate_client::callback done) {
  auto photo = photo_job(std::move(input));
  photo->completion = std::move(done);
  engine.submit(std::move(photo));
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
  return submit_for_future(*engine_, detail::photo_path{path});
}

void plate_client::submit_file(const std::string& path, callback done) {
  submit_with_callback(*engine_, detail::photo_path{path}, std::move(done));
}

std::future<plate_result> plate_client::submit_bytes(std::string_view bytes) {
  // Only the view is passed on here; nothing at this level prolongs the life of the caller's
  // bytes.
  return submit_for_future(*engine_, detail::borrowed_bytes{bytes});
}

void plate_client::submit_bytes(std::string_view bytes, callback done) {
  submit_with_callback(*engine_, detail::borrowed_bytes{bytes}, std::move(done));
}

std::future<plate_result> plate_client::submit_bytes(std::string&& bytes) {
  return submit_for_future(*engine_, detail::owned_bytes{std::move(bytes)});
}

void plate_client::submit_bytes(std::string&& bytes, callback done) {
  submit_with_callback(*engine_, detail::owned_bytes{std::move(bytes)}, std::move(done));
}

void plate_client::wind_down() { engine_->wind_down(); }

void plate_client::cancel() { engine_->cancel(); }

}  // namespace orv
