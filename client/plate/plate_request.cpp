#include "plate_request.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/ca_bundle_option.h"
#include "support/curl_handles.h"
#include "support/recognition_url.h"
#include "image_file.h"
#include "orv/base64.h"
#include "config/environment.h"
#include "token/token_text.h"
#include "transfer_failure.h"

using orv::detail::environment_value;
using orv::detail::recognition_url;
using orv::detail::token_query_key;
using orv::detail::use_ca_bundle;

namespace {

// The recognition endpoint; each request adds the token's query to it.
const std::string request_url = recognition_url(environment_value("ORV_HOST"));
// The latest piece of the answer; nothing reads it once it is written out.
std::string result;
bool body_written = false;
// The cause of the first failed write to standard output, 0 while there is none.
int output_error = 0;
long response_status = 0;

void note_output_error() {
  if (output_error == 0) output_error = errno != 0 ? errno : EIO;
}

using orv::detail::easy_handle;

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

// The answer's bytes stand as they came: one line end closes them, then the
// code line follows.
void write_code_line(CURLcode code) {
  errno = 0;
  if (body_written) std::fputc('\n', stdout);
  std::fprintf(stdout, "%d\n", static_cast<int>(code));
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_output_error();
}

// One message for the first thing that went wrong. A write error that libcurl
// reports after callback refused a piece says less than the write's own cause.
int report_outcome(CURLcode code, bool body_output_failed, const char* error_details, const std::string& token) {
  if (code != CURLE_OK && !body_output_failed) {
    std::fputs(transfer_failure_line(code, error_details, token).c_str(), stderr);
    return 2;
  }
  if (output_error != 0) {
    std::fprintf(stderr, "orv-plate: cannot write the answer to standard output: %s\n", std::strerror(output_error));
    return 2;
  }
  return code == CURLE_OK ? 0 : 2;
}

}  // namespace

std::size_t callback(void* data, std::size_t size, std::size_t count, void* /*unused*/) {
  const std::size_t length = size * count;
  result.assign(static_cast<const char*>(data), length);
  if (length == 0) return 0;
  errno = 0;
  if (std::fwrite(result.data(), 1, length, stdout) != length || std::fflush(stdout) != 0) {
    note_output_error();
    return 0;
  }
  body_written = true;
  return length;
}

long last_response_status() { return response_status; }

int lincesePlate(std::string& token, const char* path) {
  const std::string url = request_url + "?" + std::string(token_query_key) + token;

  // Declared before the handle, which may write into it until it is released.
  char error_details[CURL_ERROR_SIZE] = {};
  form_list form;
  const easy_handle handle(curl_easy_init());
  if (!handle) {
    // The message for a transfer handle that cannot be had, kept word for word.
    std::fputs("curl init failed!\n", stderr);
    return 1;
  }
  // One transfer never resumes a TLS session, and storing the session ticket
  // that arrives after the handshake frees memory twice in this libcurl when
  // an allocation on that path fails.
  if (!set_option(handle.get(), CURLOPT_URL, url.c_str()) || !set_option(handle.get(), CURLOPT_POST, 1L) ||
      !set_option(handle.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L) ||
      !use_ca_bundle(handle.get(), environment_value("ORV_CA_BUNDLE"))) {
    report_unprepared_request();
    return 1;
  }

  if (!add_image(path, form)) return 1;
  // libcurl words each failure in its error buffer more exactly than its text
  // for the code alone ("Failed to connect to ... port ...").
  if (!set_form(handle.get(), form) || !set_option(handle.get(), CURLOPT_WRITEFUNCTION, callback) ||
      !set_option(handle.get(), CURLOPT_ERRORBUFFER, error_details)) {
    report_unprepared_request();
    return 1;
  }

  const CURLcode code = curl_easy_perform(handle.get());
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &response_status) != CURLE_OK) response_status = 0;
  const bool body_output_failed = output_error != 0;
  write_code_line(code);
  return report_outcome(code, body_output_failed, error_details, token);
}
