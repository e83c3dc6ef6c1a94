#include "run/photo_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "temp_dir.h"

namespace orv::batch {

namespace {

// The run's real client, wound down: orv::plate_client then takes no photo
// with a callback, and the run's client must still end each photo once,
// unsent, as the run's hand-over counts on. Nothing is sent (the host is
// never reached), so no server stands behind it.
TEST(PlateClientAdapter, EndsEachPhotoOnceWhenTheWoundDownClientRefusesIt) {
  orv::client_options options;
  options.host = "127.0.0.1:9";
  options.access_token = "made-up-token-0123";
  const std::unique_ptr<photo_client> client = make_plate_client(options);
  ASSERT_EQ(client->problem(), "");
  client->wind_down();

  const orv_test::temp_dir scratch;
  const std::string photo = scratch.path() + "/car.jpg";
  std::ofstream(photo) << "made-up photo";
  const int directory = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);

  std::map<std::string, int> calls;
  std::map<std::string, orv::plate_result> results;
  const auto done = [&](const std::string& way) {
    return [&, way](orv::plate_result result) {
      ++calls[way];
      results[way] = std::move(result);
    };
  };
  client->submit_file(photo, done("file"));
  client->submit_file_at(directory, "car.jpg", false, done("file at"));
  client->submit_bytes(std::string("made-up bytes"), done("bytes"));
  ::close(directory);

  for (const char* way : {"file", "file at", "bytes"}) {
    EXPECT_EQ(calls[way], 1) << way;
    EXPECT_EQ(results[way].status, orv::photo_status::interrupted) << way;
    EXPECT_EQ(results[way].attempts, 0) << way;
    EXPECT_EQ(results[way].error, "not sent: the client was winding down") << way;
  }
}

}  // namespace

}  // namespace orv::batch
