/*
 * Drives token_source through its callbacks and checks which token it serves, when it asks for a
 * new one and what it reports when it has none. The single-threaded tests build a fake_world, take
 * a source from it, move the clock by hand and count the requests. The number of the request is
 * part of the token it grants, so the token text alone tells which request it came from. The
 * thread tests pass their own callbacks built on atomics, because there several threads ask while
 * a fetch is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "renewal_policy.h"
#include "token_source.h"

namespace {

using namespace std::chrono_literals;
using orv::detail::token_clock;
using orv::detail::token_fetch;
using orv::detail::token_grant;
using orv::detail::token_source;

TEST(RenewalMargin, FiveMinutesOrHalfTheLifetime) {
  EXPECT_EQ(orv::detail::renewal_margin(1h), 5min);
  // Half of 10 min is 5 min, the point where the two rules meet: longer lifetimes stay at 5 min,
  // and shorter ones get half, as 6 min gives 3 min.
  EXPECT_EQ(orv::detail::renewal_margin(10min), 5min);
  EXPECT_EQ(orv::detail::renewal_margin(6min), 3min);
  EXPECT_EQ(orv::detail::renewal_margin(2s), 1s);
}

TEST(RenewalRetryDelay, ThirtySecondsOrATenthStretchedByJitter) {
  // A tenth of 1 h would be 6 min, so the 30 s cap applies. Jitter stretches the delay by its own
  // fraction: 1.0 doubles 30 s to 60 s, and 0.5 turns the 10 s of a 100 s lifetime into 15 s.
  EXPECT_EQ(orv::detail::renewal_retry_delay(1h, 0.0), 30s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(1h, 1.0), 60s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(100s, 0.0), 10s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(100s, 0.5), 15s);
}

// A clock that moves only when told, and a token endpoint that counts.
struct fake_world {
  // Starts well after the clock's epoch, so a default-constructed time point lies in the past.
  token_clock::time_point now{1000h};
  int requests = 0;
  bool refuse = false;
  token_clock::duration lifetime = 1h;
  // How far the clock moves while a request is under way.
  token_clock::duration answer_takes{0};

  // The callbacks hold a pointer to this object, so the world must outlive the source and stay
  // where it is. Each test declares the world first, which destroys it last. The constant 0.0
  // leaves the retry delay unstretched.
  token_source source() {
    return token_source(
        [this] {
          // Refused requests count as well, which is why the token after one refusal skips a
          // number.
          ++requests;
          // Moved before the answer is made, so the source sees a later time after the fetch than
          // before it.
          now += answer_takes;
          if (refuse) return token_fetch{std::nullopt, "refused"};
          return token_fetch{token_grant{"tok-" + std::to_string(requests),
                                         std::chrono::duration_cast<std::chrono::seconds>(lifetime)},
                             ""};
        },
        [this] { return now; }, [] { return 0.0; });
  }
};

TEST(TokenSource, UsedUntilLessThanTheMarginRemains) {
  fake_world world;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  world.now += 55min;  // exactly the margin left: still used
  EXPECT_EQ(source.current_token().token, "tok-1");
  EXPECT_FALSE(source.needs_renewal(world.now));
  world.now += 1s;
  // Leaves 4 min 59 s, below the margin. Asking this sends nothing: the count at the end is 2, one
  // request per token.
  EXPECT_TRUE(source.needs_renewal(world.now));
  EXPECT_EQ(source.current_token().token, "tok-2");
  EXPECT_EQ(world.requests, 2);
}

TEST(TokenSource, ShortLifetimeRenewedAtHalf) {
  fake_world world;
  world.lifetime = 4s;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  // The margin of a 4 s token is 2 s. With exactly 2 s left it is still used, and one more
  // millisecond makes it due.
  world.now += 2s;
  EXPECT_EQ(source.current_token().token, "tok-1");
  world.now += 1ms;
  EXPECT_EQ(source.current_token().token, "tok-2");
}

TEST(TokenSource, ExpiryCountsFromTheRequestSent) {
  fake_world world;
  world.lifetime = 100s;
  world.answer_takes = 20s;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  // Sent at 0, answered at 20 s: due after 50 s, not after 70 s.
  world.now += 31s;
  // The clock stands at 51 s, so 49 s of the 100 s are left, under the margin of 50 s. Counted
  // from the answer, 69 s would be left and nothing would be due.
  EXPECT_TRUE(source.needs_renewal(world.now));
}

TEST(TokenSource, FailedRenewalKeepsTheValidTokenAndWaits) {
  fake_world world;
  world.lifetime = 100s;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  world.now += 60s;  // due: 40 s left, the margin is 50 s
  world.refuse = true;
  // The refused request happens inside this call, which still returns the old token because 40 s
  // of it remain.
  EXPECT_EQ(source.current_token().token, "tok-1");
  EXPECT_EQ(world.requests, 2);
  // The next try no sooner than min(30 s, 10 s) = 10 s later.
  world.now += 9s;
  EXPECT_EQ(source.current_token().token, "tok-1");
  // Only 31 s are left, yet the token does not count as due while the wait after the failure
  // lasts.
  EXPECT_FALSE(source.needs_renewal(world.now));
  EXPECT_EQ(world.requests, 2);
  world.now += 1s;
  world.refuse = false;
  // Exactly 10 s after the failure the source may try again. The refused request took number 2,
  // hence tok-3.
  EXPECT_EQ(source.current_token().token, "tok-3");
  EXPECT_EQ(world.requests, 3);
}

TEST(TokenSource, FailedRenewalOfAnExpiredTokenIsAProblem) {
  fake_world world;
  world.lifetime = 100s;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  // At exactly its lifetime the token is expired, so there is nothing to fall back on and the
  // fetch's own message is passed on.
  world.now += 100s;
  world.refuse = true;
  const auto result = source.current_token();
  EXPECT_EQ(result.token, "");
  EXPECT_EQ(result.problem, "refused");
}

TEST(TokenSource, AnswerAfterExpiryIsAProblem) {
  fake_world world;
  world.lifetime = 10s;
  // Counted from the sending, the token ran out 1 s before it arrived.
  world.answer_takes = 11s;
  token_source source = world.source();
  const auto result = source.current_token();
  EXPECT_EQ(result.token, "");
  // The fetch reported no problem, so the text is the source's own; only its presence is checked.
  EXPECT_NE(result.problem, "");
}

TEST(TokenSource, RejectedTokenIsFetchedAnew) {
  fake_world world;
  token_source source = world.source();
  EXPECT_EQ(source.current_token().token, "tok-1");
  source.token_rejected("tok-other");  // already replaced: no effect
  EXPECT_EQ(source.current_token().token, "tok-1");
  source.token_rejected("tok-1");
  // The clock has not moved, so the rejection alone makes the token due.
  EXPECT_TRUE(source.needs_renewal(world.now));
  EXPECT_EQ(source.current_token().token, "tok-2");
}

// Eight threads ask at once with no token: one request between them, all
// get its token. The fetch waits until the others are inside current_token.
TEST(TokenSourceThreads, EightWaitingMakeOneRequest) {
  std::atomic<int> requests{0};
  std::atomic<int> entered{0};
  token_source source([&] {
    ++requests;
    while (entered.load() < 8) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // so that the others reach the wait
    return token_fetch{token_grant{"tok-shared", 3600s}, ""};
  });
  // Sized before the threads start: each one writes its own element, and the vector is read only
  // after the joins.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Counted before the call, so the thread that ends up fetching is among the eight its fetch
      // waits for.
      ++entered;
      got[static_cast<std::size_t>(i)] = source.current_token().token;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(requests.load(), 1);
  for (const std::string& token : got) EXPECT_EQ(token, "tok-shared");
}

// While one thread renews a token that is due but valid, the others keep
// the old one and do not wait.
TEST(TokenSourceThreads, OldTokenServesDuringRenewal) {
  // Kept as a plain count so that it can be atomic: the clock callback runs on both threads.
  std::atomic<token_clock::rep> now{token_clock::now().time_since_epoch().count()};
  std::atomic<int> requests{0};
  std::atomic<bool> release{false};
  token_source source(
      [&] {
        // Only the second request blocks. The first is made by the main thread, which could not
        // set release while stuck in it.
        if (++requests == 2) {
          while (!release.load()) std::this_thread::yield();
        }
        return token_fetch{token_grant{"tok-" + std::to_string(requests.load()), 100s}, ""};
      },
      [&] { return token_clock::time_point(token_clock::duration(now.load())); });
  EXPECT_EQ(source.current_token().token, "tok-1");
  // With 60 s of 100 s gone, 40 s are left: under the margin of 50 s, but valid.
  now += std::chrono::duration_cast<token_clock::duration>(60s).count();
  std::thread renewer([&] { EXPECT_EQ(source.current_token().token, "tok-2"); });
  while (requests.load() < 2) std::this_thread::yield();
  // The renewer is inside its fetch by now and is released only after this loop, so a call that
  // waited for it would hang the test.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(source.current_token().token, "tok-1");
  release = true;
  renewer.join();
  EXPECT_EQ(requests.load(), 2);
}

}  // namespace
