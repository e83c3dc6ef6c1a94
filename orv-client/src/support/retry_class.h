#pragma once

namespace orv::detail {

// What a failed exchange with a service says about asking again, in one
// vocabulary for the photos' attempts, the token requests and the batch
// tool's later tries of a watched folder's photos.
enum class failure_class {
  transient,     // no answer came: the way there failed, or the service was not there
  throttling,    // the service turned the request away undone and asks to come later
  server_error,  // the service failed; for some statuses it may have done the work
  client_error,  // asking again as before gets the same: this side's request or set-up
};

// The class of an answer whose status is not 2xx: 429 and 503 throttling,
// every other status from 500 up server_error, every other status
// client_error.
failure_class class_of_status(long http_status);

// The class of a transfer that ended in libcurl's `curl_code` before a
// whole answer came: client_error when what this side set up is at fault
// (the trust, the URL, the protocol, the answer's size, memory), else
// transient.
failure_class class_of_transfer_failure(int curl_code);

// Whether a request that makes the service do, and charge for, work (a
// photo) may be sent again.
enum class retry_class {
  never,           // will not heal, or was not a failure
  by_default,      // the service did not do the work
  with_retry_all,  // the service may have done, and charged for, the work
};

// For an answer with `http_status`: by_default for throttling; with_retry_all
// for 500, 502 and 504, which leave it open whether the work was done;
// never for every other status, 501 and the other 5xx included.
retry_class retry_class_of_status(long http_status);

// Whether a failure of `kind` is tried again, under the rule "also retry
// what the service may have done" (`retry_all`).
inline bool may_retry(retry_class kind, bool retry_all) {
  return kind == retry_class::by_default || (kind == retry_class::with_retry_all && retry_all);
}

}  // namespace orv::detail
