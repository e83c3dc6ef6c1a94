#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "token/token_keeper.h"

namespace {

using namespace std::chrono_literals;
using orv::detail::token_clock;
using orv::detail::token_keeper;

token_keeper::failure down(std::optional<token_clock::duration> retry_after = std::nullopt) {
  return {"cannot obtain a token: connection refused", true, retry_after};
}

token_keeper::failure refusal() {
  return {"the token endpoint refused the client credentials: invalid_client", false, std::nullopt};
}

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
    loop.keeper.request_failed(down(), loop.at(52s), c.jitter);
    EXPECT_EQ(loop.keeper.problem(), down().problem);
    EXPECT_EQ(loop.keeper.outage_since(), std::nullopt);  // the photos go on with the valid token
    EXPECT_EQ(loop.token_at(52s), "tok-1");
    EXPECT_EQ(loop.keeper.next_request_time(), loop.at(52s) + c.wait);
    EXPECT_FALSE(loop.keeper.should_request(loop.at(52s) + c.wait - 1ms));
    EXPECT_TRUE(loop.keeper.should_request(loop.at(52s) + c.wait));
  }
}

// Once the token has expired, each failed request that may pass opens the
// next of the doubling windows (1, 2, 4 ... 60 s, each where the last ended)
// and the next request starts at `jitter` of it; a Retry-After pushes the
// window back, up to 300 s. Every request fails at once, as against an
// endpoint that refuses connections.
TEST(TokenKeeper, OutageBacksOffInDoublingWindows) {
  const struct {
    const char* name;
    double jitter;
    std::optional<token_clock::duration> retry_after;
    std::vector<token_clock::duration> requests;  // since the start; the first fails at the expiry, 10 s
  } cases[] = {
      {"JitterZeroStartsEachWindow", 0.0, std::nullopt, {10s, 10s, 11s, 13s, 17s, 25s, 41s, 73s, 133s, 193s}},
      {"FullJitterEndsEachWindow", 1.0, std::nullopt, {10s, 11s, 13s, 17s, 25s, 41s, 73s, 133s, 193s, 253s}},
      {"HalfJitter", 0.5, std::nullopt, {10s, 10500ms, 12s, 15s, 21s, 33s, 57s, 103s, 163s, 223s}},
      {"RetryAfterPushesEachWindowBack", 0.0, 5s, {10s, 15s, 20s, 25s, 30s, 38s, 54s, 86s}},
      {"RetryAfterOfADayIsFiveMinutes", 0.0, 24h, {10s, 310s, 610s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    made_up_loop loop;
    loop.keeper.request_started();
    loop.keeper.request_succeeded("tok-1", loop.at(0s), 10s);
    ASSERT_EQ(loop.token_at(10s), "");
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      const token_clock::time_point at = loop.at(c.requests[i]);
      if (i > 0) {
        EXPECT_EQ(loop.keeper.next_request_time(), at) << "request " << i;
        EXPECT_FALSE(loop.keeper.should_request(at - 1ms)) << "request " << i;
      }
      ASSERT_TRUE(loop.keeper.should_request(at)) << "request " << i;
      loop.keeper.request_started();
      loop.keeper.request_failed(down(c.retry_after), at, c.jitter);
      EXPECT_EQ(loop.keeper.outage_since(), loop.at(10s));
      EXPECT_FALSE(loop.keeper.refused(at));  // the photos wait
    }
  }
}

// However the jitter falls, at most 7 requests start in the first minute
// of failures and one a minute after that, be it from the start or from a
// renewal that fails while the token still serves (20 s tokens: due at 10 s).
TEST(TokenKeeper, FailingRequestsBoundedWhateverTheJitter) {
  std::mt19937_64 random(20261225);
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  for (const bool renewing : {false, true}) {
    SCOPED_TRACE(renewing ? "FromARenewal" : "FromTheStart");
    for (int run = 0; run < 2000; ++run) {
      made_up_loop loop;
      if (renewing) {
        loop.keeper.request_started();
        loop.keeper.request_succeeded("tok-1", loop.at(0s), 20s);
      }
      const token_clock::time_point first = renewing ? loop.at(10001ms) : loop.at(0s);
      token_clock::time_point now = first;
      int in_first_minute = 0;
      int in_ten_minutes = 0;
      while (now < first + 600s) {
        ASSERT_TRUE(loop.keeper.should_request(now));
        loop.keeper.request_started();
        loop.keeper.request_failed(down(), now, jitter(random));
        if (now < first + 60s) ++in_first_minute;
        ++in_ten_minutes;
        now = *loop.keeper.next_request_time();
      }
      ASSERT_LE(in_first_minute, 7) << "run " << run;
      ASSERT_LE(in_ten_minutes, 7 + 10) << "run " << run;
    }
  }
}

TEST(TokenKeeper, TokenAfterAnOutageStartsTheWindowsAfresh) {
  made_up_loop loop;
  for (const auto at : {0s, 1s, 3s}) {
    loop.keeper.request_started();
    loop.keeper.request_failed(down(), loop.at(at), 1.0);
  }
  EXPECT_EQ(loop.keeper.next_request_time(), loop.at(7s));
  loop.keeper.request_started();
  loop.keeper.request_succeeded("tok-1", loop.at(7s), 2s);
  EXPECT_EQ(loop.keeper.outage_since(), std::nullopt);
  EXPECT_EQ(loop.keeper.problem(), "");
  loop.keeper.request_started();
  loop.keeper.request_failed(down(), loop.at(9s), 1.0);
  EXPECT_EQ(loop.keeper.outage_since(), loop.at(9s));
  EXPECT_EQ(loop.keeper.next_request_time(), loop.at(10s));  // the first window again
}

// A refusal of the credentials ends the waiting photos (refused) and is
// not an outage they wait through; it too holds the next request back.
TEST(TokenKeeper, RefusalWithoutAValidTokenEndsThePhotos) {
  made_up_loop loop;
  loop.keeper.request_started();
  loop.keeper.request_failed(refusal(), loop.at(0s), 0.5);
  EXPECT_TRUE(loop.keeper.refused(loop.at(0s)));
  EXPECT_EQ(loop.keeper.outage_since(), std::nullopt);
  EXPECT_EQ(loop.keeper.problem(), refusal().problem);
  EXPECT_EQ(loop.keeper.next_request_time(), loop.at(500ms));
  EXPECT_FALSE(loop.keeper.should_request(loop.at(499ms)));
  // One that may pass after it: the photos wait again.
  loop.keeper.request_started();
  loop.keeper.request_failed(down(), loop.at(500ms), 0.5);
  EXPECT_FALSE(loop.keeper.refused(loop.at(500ms)));
  EXPECT_EQ(loop.keeper.outage_since(), loop.at(500ms));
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
