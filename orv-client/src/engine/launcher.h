#pragma once

#include <curl/curl.h>

#include <string>

#include "engine/attempt.h"
#include "engine/connection_gate.h"
#include "engine/job.h"
#include "engine/verdict.h"
#include "orv/client.h"
#include "support/curl_handles.h"

namespace orv::detail {

// The photos' transfers on the engine's one multi handle: opening a photo
// for an attempt, setting the attempt up and adding it, reading what it
// came to and taking it out again, and telling finished transfers apart by
// the tag each one carries.
class launcher {
 public:
  // `renews_tokens`: a token request runs beside the photos, on a
  // connection of its own.
  launcher(const client_options& options, bool renews_tokens);

  // False when the multi handle could not be had.
  bool ready() const { return multi_ != nullptr; }
  CURLM* multi() const { return multi_.get(); }
  bool connection_opening() const { return connections_.opening(); }

  // Opens the photo for its next attempt; false, with its result set, when
  // it cannot be sent at all.
  bool open_body(job& photo);

  // Starts the photo's next attempt, sent with `token`; false, with its
  // result set, when libcurl could not take it.
  bool launch(job& photo, const std::string& token);

  // Takes the attempt's handle out of the loop and closes what it used.
  void end_handle(job& photo);

  // What the photo's attempt, which libcurl reported done with `code`, came
  // to: the result so far goes to the photo's `last`, the rest for the
  // verdict is returned. The handle is taken out.
  attempt_report collect(job& photo, CURLcode code);

  // Ends a running attempt before libcurl did, as an interruption.
  void interrupt(job& photo);

  CURLMcode perform();
  // Waits at most `milliseconds` for a transfer or for `wake_descriptor`;
  // `woken` tells whether the latter became readable.
  CURLMcode wait(int milliseconds, int wake_descriptor, bool& woken);

  // Each finished transfer with its tag and libcurl's code, in turn.
  template <typename Each>
  void each_finished(Each&& each) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      each(*reinterpret_cast<const transfer_tag*>(owner), message->data.result);
    }
  }

 private:
  const client_options& options_;
  attempt_settings settings_;
  std::string recognition_url_;  // without the token's value
  multi_handle multi_;
  connection_gate connections_;
};

}  // namespace orv::detail
