#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "token/token_keeper.h"

namespace {

using namespace std::chrono_literals;
using orv::detail::token_clock;
using orv::detail::token_keeper;

// The loop's view of its token on a made-up clock: what an attempt starting
// at each time is sent with, and whether a token request starts. The
// thresholds themselves are renewal_policy's, tested in renewal_test.cpp.
struct made_up_loop {
  token_clock::time_point start{1000h};
  token_keeper keeper;

  token_clock::time_point at(token_clock::duration since_start) const { return start + since_start; }
  std::string token_at(token_clock::duration since_start) const {
    const std::string* token = keeper.usable(at(since_start));
    return token != nullptr ? *token : "";
  }
};

TEST(TokenKeeper, NoTokenAsksAtOnceAndPhotosWait) {
  made_up_loop loop;
  EXPECT_EQ(loop.token_at(0s), "");
  EXPECT_TRUE(loop.keeper.should_request(loop.at(0s)));
  loop.keeper.request_started();
  EXPECT_FALSE(loop.keeper.should_request(loop.at(0s)));  // one request at a time
  EXPECT_EQ(loop.keeper.next_request_time(), std::nullopt);
  loop.keeper.request_succeeded("tok-1", loop.at(0s), 3s);
  EXPECT_EQ(loop.token_at(1s), "tok-1");
}

TEST(TokenKeeper, RenewedAtHalfOfAShortLifetimeWhileTheOldServes) {
  made_up_loop loop;
  loop.keeper.request_started();
  loop.keeper.request_succeeded("tok-1", loop.at(0s), 3s);
  EXPECT_EQ(loop.keeper.next_request_time(), loop.at(1500ms));
  EXPECT_FALSE(loop.keeper.should_request(loop.at(1500ms)));
  EXPECT_TRUE(loop.keeper.should_request(loop.at(1501ms)));
  loop.keeper.request_started();
  EXPECT_EQ(loop.token_at(2s), "tok-1");  // the old token serves meanwhile
  EXPECT_FALSE(loop.keeper.should_request(loop.at(2s)));
  EXPECT_EQ(loop.token_at(3s), "");  // and ends at its expiry
  // The lifetime counts from the request sent, not its answer.
  loop.keeper.request_succeeded("tok-2", loop.at(1501ms), 3s);
  EXPECT_EQ(loop.token_at(4500ms), "tok-2");
  EXPECT_EQ(loop.token_at(4501ms), "");
}

TEST(TokenKeeper, LongLifetimeUsedUntilFiveMinutesRemain) {
  made_up_loop loop;
  loop.keeper.request_started();
  loop.keeper.request_succeeded("tok-1", loop.at(0s), 1h);
  EXPECT_FALSE(loop.keeper.should_request(loop.at(55min)));  // exactly the margin left
  EXPECT_TRUE(loop.keeper.should_request(loop.at(55min + 1s)));
  EXPECT_EQ(loop.token_at(55min + 1s), "tok-1");
}

TEST(TokenKeeper, FailedRenewalKeepsTheValidTokenAndWaitsWithJitter) {
  const struct {
    const char* name;
    double jitter;
    token_clock::duration wait;  // min(30 s, a tenth of 100 s), stretched
  } cases[] = {{"NoJitter", 0.0, 10s}, {"HalfJitter", 0.5, 15s}, {"FullJitter", 1.0, 20s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made_up_loop loop;
    loop.keeper.request_started();
    loop.keeper.request_succeeded("tok-1", loop.at(0s), 100s);
    ASSERT_TRUE(loop.keeper.should_request(loop.at(51s)));
    loop.keeper.request_started();
    loop.keeper.request_failed("refused", loop.at(52s), c.jitter);
    EXPECT_EQ(loop.keeper.problem(), "refused");
    EXPECT_EQ(loop.token_at(52s), "tok-1");
    EXPECT_EQ(loop.keeper.next_request_time(), loop.at(52s) + c.wait);
    EXPECT_FALSE(loop.keeper.should_request(loop.at(52s) + c.wait - 1ms));
    EXPECT_TRUE(loop.keeper.should_request(loop.at(52s) + c.wait));
  }
}

TEST(TokenKeeper, FailureWithoutAValidTokenLeavesNoneAndAsksAgain) {
  made_up_loop loop;
  loop.keeper.request_started();
  loop.keeper.request_succeeded("tok-1", loop.at(0s), 10s);
  loop.keeper.request_started();
  loop.keeper.request_failed("the endpoint is down", loop.at(10s), 0.0);
  EXPECT_EQ(loop.token_at(10s), "");
  EXPECT_EQ(loop.keeper.next_request_time(), std::nullopt);
  // Photos that come later start a request of their own.
  EXPECT_TRUE(loop.keeper.should_request(loop.at(10s)));
}

TEST(TokenKeeper, RefusedTokenDroppedAndNotTakenBackFromTheCache) {
  made_up_loop loop;
  loop.keeper.request_started();
  loop.keeper.request_succeeded("tok-1", loop.at(0s), 100s);
  loop.keeper.rejected("tok-0");  // an older token: the one held stays
  EXPECT_EQ(loop.token_at(1s), "tok-1");
  loop.keeper.rejected("tok-1");
  EXPECT_EQ(loop.token_at(1s), "");
  EXPECT_TRUE(loop.keeper.should_request(loop.at(1s)));
  // The cache still holds it: it is not taken again.
  loop.keeper.offer("tok-1", loop.at(100s), 100s);
  EXPECT_EQ(loop.token_at(1s), "");
}

TEST(TokenKeeper, OfferedTokenTakenOnlyWhenItOutlivesTheHeld) {
  made_up_loop loop;
  loop.keeper.offer("tok-cached", loop.at(100s), 200s);
  EXPECT_EQ(loop.token_at(0s), "tok-cached");
  loop.keeper.offer("tok-older", loop.at(50s), 200s);
  EXPECT_EQ(loop.token_at(0s), "tok-cached");
  loop.keeper.offer("tok-newer", loop.at(150s), 200s);
  EXPECT_EQ(loop.token_at(0s), "tok-newer");
}

}  // namespace
