/*
 * Checks two separate sortings of failures: what kind a status or transfer code is, and whether it
 * may be retried. Neither follows from the other, so the status table states both for each row.
 * The remaining tests cover the retry-all switch and the split of libcurl codes into errors of
 * this side and passing ones.
 */
#include "support/retry_class.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

using orv::detail::failure_class;
using orv::detail::retry_class;

namespace {

// `kind` is checked against class_of_status and `photo` against retry_class_of_status. 501 shows
// why both are needed: it is a server error like 500, yet never retried.
struct status_case {
  long status;
  failure_class kind;
  retry_class photo;
};

// Every status class the service may answer with, and its edges.
constexpr status_case status_cases[] = {
    {400, failure_class::client_error, retry_class::never},
    {401, failure_class::client_error, retry_class::never},
    {404, failure_class::client_error, retry_class::never},
    {408, failure_class::client_error, retry_class::never},
    {429, failure_class::throttling, retry_class::by_default},
    {499, failure_class::client_error, retry_class::never},
    {500, failure_class::server_error, retry_class::with_retry_all},
    {501, failure_class::server_error, retry_class::never},
    {502, failure_class::server_error, retry_class::with_retry_all},
    {503, failure_class::throttling, retry_class::by_default},
    {504, failure_class::server_error, retry_class::with_retry_all},
    {505, failure_class::server_error, retry_class::never},
    {599, failure_class::server_error, retry_class::never},
    {302, failure_class::client_error, retry_class::never},
};

TEST(RetryClass, OfEachStatus) {
  // Uses EXPECT with the status in the message, so one wrong row is named and the rows after it
  // still run.
  for (const status_case& c : status_cases) {
    EXPECT_EQ(orv::detail::class_of_status(c.status), c.kind) << c.status;
    EXPECT_EQ(orv::detail::retry_class_of_status(c.status), c.photo) << c.status;
  }
}

// The second argument is the retry-all switch. It turns with_retry_all from false to true but
// cannot lift never, and by_default passes without it.
TEST(RetryClass, RetriedByDefaultOrWithRetryAll) {
  EXPECT_FALSE(orv::detail::may_retry(retry_class::never, true));
  EXPECT_TRUE(orv::detail::may_retry(retry_class::by_default, false));
  EXPECT_FALSE(orv::detail::may_retry(retry_class::with_retry_all, false));
  EXPECT_TRUE(orv::detail::may_retry(retry_class::with_retry_all, true));
}

// The line runs by cause, not by the phase of the transfer: a rejected certificate is a client
// error, while a failed TLS handshake is transient.
TEST(RetryClass, TransferFailuresOfThisSideAreClientErrors) {
  for (const CURLcode code : {CURLE_PEER_FAILED_VERIFICATION, CURLE_URL_MALFORMAT, CURLE_UNSUPPORTED_PROTOCOL,
                              CURLE_WRITE_ERROR, CURLE_OUT_OF_MEMORY, CURLE_TOO_MANY_REDIRECTS}) {
    EXPECT_EQ(orv::detail::class_of_transfer_failure(code), failure_class::client_error) << code;
  }
  // Causes in the network or at the far end, which may be gone at the next attempt.
  for (const CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST, CURLE_OPERATION_TIMEDOUT,
                              CURLE_RECV_ERROR, CURLE_GOT_NOTHING, CURLE_SSL_CONNECT_ERROR}) {
    EXPECT_EQ(orv::detail::class_of_transfer_failure(code), failure_class::transient) << code;
  }
}

}  // namespace
