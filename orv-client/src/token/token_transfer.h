#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "token/token_request.h"
#include "token/token_answer.h"

namespace orv::detail {

// One token request as a transfer handle, for whoever drives it: a blocking
// curl_easy_perform, or a multi handle's loop beside the photos' attempts.
// It keeps what the handle reads from (the request, its headers) and what
// the answer is written to, so it must outlive the transfer.
class token_transfer {
 public:
  token_transfer() = default;
  token_transfer(const token_transfer&) = delete;
  token_transfer& operator=(const token_transfer&) = delete;

  // Sets the handle up for `request` with `options` and `owner` as its
  // private pointer; false when libcurl refused an option (out of memory).
  bool set_up(http_request request, const transfer_options& options, void* owner);

  CURL* handle() const { return easy_.get(); }

  // What the answer, finished with `code`, gave: a grant read by
  // read_token_answer, or a problem in libcurl's words with the URL and code.
  // No problem holds a secret of the request.
  token_answer outcome(CURLcode code) const;

 private:
  static std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user);

  http_request request_;
  header_list headers_;
  easy_handle easy_;
  std::string answer_;
  char error_details_[CURL_ERROR_SIZE] = {};
};

}  // namespace orv::detail
