#include "run/photo_client.h"

#include <memory>
#include <utility>

namespace orv::batch {

namespace {

class plate_client_adapter final : public photo_client {
 public:
  explicit plate_client_adapter(const orv::client_options& options) : client_(options) {}

  std::string problem() const override { return client_.problem(); }
  void submit_file(const std::string& path, callback done) override {
    once(std::move(done), [&](callback shared) { return client_.submit_file(path, std::move(shared)); });
  }
  void submit_file_at(int directory_fd, const std::string& name, bool follow_link, callback done) override {
    once(std::move(done), [&](callback shared) {
      return client_.submit_file_at(directory_fd, name, follow_link, std::move(shared));
    });
  }
  void submit_bytes(std::string&& bytes, callback done) override {
    once(std::move(done), [&](callback shared) { return client_.submit_bytes(std::move(bytes), std::move(shared)); });
  }
  void wind_down() override { client_.wind_down(); }
  void cancel() override { client_.cancel(); }

 private:
  // A client winding down takes no photo with a callback (a photo's own
  // callback may have just asked it to, on the client's thread, while this
  // one hands over the next): that photo ends here, unsent, as the client
  // ends those it has not sent, so that `done` still runs once.
  template <typename Submit>
  static void once(callback done, Submit submit) {
    auto kept = std::make_shared<callback>(std::move(done));
    if (submit([kept](orv::plate_result result) { (*kept)(std::move(result)); })) return;
    orv::plate_result unsent;
    unsent.status = orv::photo_status::interrupted;
    unsent.error = "not sent: the client was winding down";
    (*kept)(std::move(unsent));
  }

  orv::plate_client client_;
};

}  // namespace

std::unique_ptr<photo_client> make_plate_client(const orv::client_options& options) {
  return std::make_unique<plate_client_adapter>(options);
}

}  // namespace orv::batch
