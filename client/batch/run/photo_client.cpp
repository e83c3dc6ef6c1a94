#include "run/photo_client.h"

#include <utility>

namespace orv::batch {

namespace {

class plate_client_adapter final : public photo_client {
 public:
  explicit plate_client_adapter(const orv::client_options& options) : client_(options) {}

  std::string problem() const override { return client_.problem(); }
  void submit_file(const std::string& path, callback done) override { client_.submit_file(path, std::move(done)); }
  void submit_file_at(int directory_fd, const std::string& name, bool follow_link, callback done) override {
    client_.submit_file_at(directory_fd, name, follow_link, std::move(done));
  }
  void submit_bytes(std::string&& bytes, callback done) override {
    client_.submit_bytes(std::move(bytes), std::move(done));
  }
  void wind_down() override { client_.wind_down(); }
  void cancel() override { client_.cancel(); }

 private:
  orv::plate_client client_;
};

}  // namespace

std::unique_ptr<photo_client> make_plate_client(const orv::client_options& options) {
  return std::make_unique<plate_client_adapter>(options);
}

}  // namespace orv::batch
