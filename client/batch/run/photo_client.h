#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orv/client.h"

namespace orv::batch {

// What a batch run asks of the client that sends its photos: the seam
// between the run's turn and orv::plate_client, so that a test can drive a
// turn with a client of its own. The calls mean what plate_client's do;
// `done` runs once for every photo submitted, on any thread.
class photo_client {
 public:
  using callback = std::function<void(orv::plate_result)>;

  virtual ~photo_client() = default;

  // Empty when the client could be set up.
  virtual std::string problem() const = 0;

  virtual void submit_file(const std::string& path, callback done) = 0;
  virtual void submit_file_at(int directory_fd, const std::string& name, bool follow_link, callback done) = 0;
  virtual void submit_bytes(std::string&& bytes, callback done) = 0;

  // Starts nothing new; what runs and waits between attempts ends as it would.
  virtual void wind_down() = 0;
  // Ends what runs and waits, interrupted.
  virtual void cancel() = 0;
};

// Makes the client of a run from its options.
using photo_client_maker = std::function<std::unique_ptr<photo_client>(const orv::client_options&)>;

// The run's client for real: an orv::plate_client with `options`.
std::unique_ptr<photo_client> make_plate_client(const orv::client_options& options);

}  // namespace orv::batch
