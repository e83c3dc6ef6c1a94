#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "orv/client.h"

namespace {

orv::client_options good_options() {
  orv::client_options options;
  options.host = "127.0.0.1:9";
  options.access_token = "tok-0123abcd.ef-9";
  return options;
}

struct bad_case {
  const char* name;
  std::function<void(orv::client_options&)> spoil;
  const char* named;  // what the problem must name
};

void PrintTo(const bad_case& c, std::ostream* out) { *out << c.name; }

const bad_case bad_cases[] = {
    {"NoHost", [](auto& o) { o.host.clear(); }, "ORV_HOST"},
    {"HostWithPath", [](auto& o) { o.host = "api.example.com/x"; }, "ORV_HOST"},
    {"NoToken", [](auto& o) { o.access_token.clear(); }, "ORV_ACCESS_TOKEN"},
    {"TokenWithHash", [](auto& o) { o.access_token = "tok#1"; }, "ORV_ACCESS_TOKEN"},
    {"NoJobs", [](auto& o) { o.jobs = 0; }, "jobs"},
    {"TooManyJobs", [](auto& o) { o.jobs = 257; }, "jobs"},
    {"NegativeRate", [](auto& o) { o.rate = -1; }, "rate"},
    {"RateNotANumber", [](auto& o) { o.rate = std::nan(""); }, "rate"},
    {"NegativeRetries", [](auto& o) { o.retries = -1; }, "retries"},
    {"TooManyRetries", [](auto& o) { o.retries = 101; }, "retries"},
    {"NoConnectTime", [](auto& o) { o.connect_timeout = std::chrono::milliseconds(0); }, "connect_timeout"},
    {"EndlessAttempt", [](auto& o) { o.attempt_timeout = std::chrono::hours(1'000'000); }, "attempt_timeout"},
    {"NegativeTokenWait", [](auto& o) { o.token_wait = std::chrono::milliseconds(-1); }, "token_wait"},
    {"TokenWaitPastTheLongest", [](auto& o) { o.token_wait = std::chrono::seconds(1'000'001); }, "token_wait"},
    {"NoRoomForPending", [](auto& o) { o.max_pending = 0; }, "max_pending"},
    {"TooManyPending", [](auto& o) { o.max_pending = 1'000'001; }, "max_pending"},
};

class BadOptions : public testing::TestWithParam<bad_case> {};

TEST_P(BadOptions, RefusedThroughProblemAndEveryPhotoEndsAtOnce) {
  orv::client_options options = good_options();
  GetParam().spoil(options);
  EXPECT_NE(options.problem().find(GetParam().named), std::string::npos) << options.problem();

  orv::plate_client client(options);
  ASSERT_EQ(client.problem(), options.problem());
  const orv::plate_result blocking = client.recognize_bytes("A12345");
  EXPECT_EQ(blocking.status, orv::photo_status::transfer_error);
  EXPECT_EQ(blocking.error, client.problem());
  EXPECT_EQ(blocking.attempts, 0);
  std::future<orv::plate_result> later = client.submit_file("/nonexistent/car.jpg");
  ASSERT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The callback runs once, on the client's worker: never inside the submit,
  // where a callback that submits again would recurse.
  std::atomic<int> calls{0};
  std::promise<std::thread::id> called_on;
  client.submit_bytes(std::string("A12345"), [&calls, &called_on](orv::plate_result result) {
    if (++calls == 1 && result.status == orv::photo_status::transfer_error) {
      called_on.set_value(std::this_thread::get_id());
    }
  });
  std::future<std::thread::id> called = called_on.get_future();
  ASSERT_EQ(called.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(called.get(), std::this_thread::get_id());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(options.access_token.empty() ? std::string::npos : client.problem().find(options.access_token),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptions, testing::ValuesIn(bad_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GoodOptions, DefaultsAreTheBatchToolsAndPass) {
  const orv::client_options options = good_options();
  EXPECT_EQ(options.problem(), "");
  EXPECT_EQ(options.jobs, 4);
  EXPECT_EQ(options.retries, 3);
  EXPECT_FALSE(options.retry_all);
  EXPECT_TRUE(options.retry_budget);
  EXPECT_EQ(options.rate, 0);
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.attempt_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(options.max_encoded_bytes);
  EXPECT_EQ(options.token_wait, std::chrono::minutes(10));
  orv::client_options waits = options;
  for (const auto wait : {std::optional<std::chrono::milliseconds>(), std::optional(std::chrono::milliseconds(0)),
                          std::optional<std::chrono::milliseconds>(std::chrono::seconds(1'000'000))}) {
    waits.token_wait = wait;
    EXPECT_EQ(waits.problem(), "");
  }
}

TEST(PlateClient, MissingFileEndsWithoutASend) {
  orv::plate_client client(good_options());
  ASSERT_EQ(client.problem(), "");
  const orv::plate_result missing = client.recognize_file("/nonexistent/car.jpg");
  EXPECT_EQ(missing.status, orv::photo_status::file_error);
  EXPECT_EQ(missing.attempts, 0);
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;
}

TEST(PlateClient, BlockingCallFromItsOwnCallbackIsRefused) {
  orv::client_options options = good_options();
  options.max_encoded_bytes = 0;  // every photo ends too_large without a connection
  orv::plate_client client(options);
  std::promise<orv::plate_result> inner;
  client.submit_bytes(std::string("A12345"), [&](orv::plate_result) { inner.set_value(client.recognize_bytes("B")); });
  const orv::plate_result refused = inner.get_future().get();
  EXPECT_EQ(refused.status, orv::photo_status::transfer_error);
  EXPECT_NE(refused.error.find("callback"), std::string::npos) << refused.error;
}

}  // namespace
