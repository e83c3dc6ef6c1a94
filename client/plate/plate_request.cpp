#include "plate_request.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "image_file.h"
#include "orv/base64.h"
#include "settings.h"

namespace {

const std::string request_url = "https://" + environment_value("ORV_HOST") + "/rest/2.0/ocr/v1/license_plate";
std::string result;
bool body_written = false;

struct easy_cleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using easy_handle = std::unique_ptr<CURL, easy_cleanup>;

// The service expects the form as libcurl's form API builds it; that API is
// deprecated in favour of the mime API, so its warnings are silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct form_list {
  curl_httppost* first = nullptr;
  curl_httppost* last = nullptr;

  form_list() = default;
  form_list(const form_list&) = delete;
  form_list& operator=(const form_list&) = delete;
  ~form_list() { curl_formfree(first); }

  bool add_part(const char* name, const char* contents) {
    return curl_formadd(&first, &last, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS, contents, CURLFORM_END) ==
           CURL_FORMADD_OK;
  }
};

bool set_form(CURL* handle, const form_list& form) {
  return curl_easy_setopt(handle, CURLOPT_HTTPPOST, form.first) == CURLE_OK;
}

#pragma GCC diagnostic pop

// Adds the image to the form as Base64 text. The raw bytes are released once
// encoded and the text once libcurl holds its copy, so the peak stays near
// what the encoded image and libcurl's copies need.
bool add_image(const char* path, form_list& form) {
  std::string encoded;
  {
    std::string image;
    if (!read_image(path, image)) return false;
    encoded = orv::base64_encode(reinterpret_cast<const unsigned char*>(image.data()),
                                 static_cast<std::uint32_t>(image.size()));
  }
  if (!form.add_part("image", encoded.c_str())) {
    std::fprintf(stderr, "orv-plate: cannot add image '%s' to the request form\n", path);
    return false;
  }
  return true;
}

// A request with an option missing would still go out, without its image or
// to the wrong place, and could end in success: each one is checked.
template <class Value>
bool set_option(CURL* handle, CURLoption option, Value value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

void report_unprepared_request() { std::fputs("orv-plate: cannot prepare the request (out of memory)\n", stderr); }

}  // namespace

std::size_t callback(void* data, std::size_t size, std::size_t count, void* /*unused*/) {
  const std::size_t length = size * count;
  result.assign(static_cast<const char*>(data), length);
  if (length == 0) return 0;
  if (std::fwrite(result.data(), 1, length, stdout) != length || std::fflush(stdout) != 0) return 0;
  body_written = true;
  return length;
}

int lincesePlate(std::string& token, const char* path) {
  const std::string url = request_url + "?access_token=" + token;

  form_list form;
  const easy_handle handle(curl_easy_init());
  if (!handle) {
    std::fputs("curl init failed!\n", stderr);
    return 1;
  }
  // One transfer never resumes a TLS session, and storing the session ticket
  // that arrives after the handshake frees memory twice in this libcurl when
  // an allocation on that path fails.
  if (!set_option(handle.get(), CURLOPT_URL, url.c_str()) || !set_option(handle.get(), CURLOPT_POST, 1L) ||
      !set_option(handle.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L)) {
    report_unprepared_request();
    return 1;
  }

  if (!add_image(path, form)) return 1;
  if (!set_form(handle.get(), form) || !set_option(handle.get(), CURLOPT_WRITEFUNCTION, callback)) {
    report_unprepared_request();
    return 1;
  }

  const CURLcode code = curl_easy_perform(handle.get());

  // The answer's bytes stand as they came; one line end closes them before
  // the code line.
  if (body_written) std::fputc('\n', stdout);
  std::fprintf(stdout, "%d\n", static_cast<int>(code));
  const bool output_written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  return code == CURLE_OK && output_written ? 0 : 2;
}
