#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>

namespace orv::detail {

// libcurl's handles owned the one way: each freed by its own cleanup call
// when its owner goes.
struct curl_easy_free {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct curl_multi_free {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct curl_mime_free_all {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct curl_slist_free {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using easy_handle = std::unique_ptr<CURL, curl_easy_free>;
using multi_handle = std::unique_ptr<CURLM, curl_multi_free>;
using mime_handle = std::unique_ptr<curl_mime, curl_mime_free_all>;
using header_list = std::unique_ptr<curl_slist, curl_slist_free>;

// What a transfer's CURLOPT_PRIVATE points to, so that a loop driving
// transfers of several kinds tells a finished one by what it says it is
// rather than by which address it has.
struct transfer_tag {
  enum class kind { photo, token_request };
  kind what;
  std::uint64_t id = 0;  // the photo's, for a photo
};

}  // namespace orv::detail
