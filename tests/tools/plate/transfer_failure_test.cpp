/*
 * Checks the one-line message made from a libcurl error code, its detail text and the access
 * token. Every case compares the whole line, then looks for remains of the token in it.
 */
#include "transfer_failure.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The halves searched for below are "tok-0123" and "abcd.ef-9".
const std::string token = "tok-0123abcd.ef-9";

struct Case {
  const char* label;
  CURLcode code;
  std::string details;
  std::string line;
};

// Masking goes by the token's value, not by the key before it: "access_token=other" stays as it
// is. A token cut off at the end of the text, here "tok-012", is masked too. In the last case
// "\r\n" becomes two spaces and the final line end is dropped.
TEST(TransferFailureLine, GivesLibcurlsWordsAndTheCodeWithoutTheToken) {
  const std::vector<Case> cases = {
      {"the error buffer's text", CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "orv-plate: Failed to connect to 127.0.0.1 port 9: Connection refused (code 7)\n"},
      {"libcurl's text for the code when the buffer is empty", CURLE_COULDNT_RESOLVE_HOST, "",
       "orv-plate: " + std::string(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)) + " (code 6)\n"},
      {"the whole URL quoted", CURLE_URL_MALFORMAT,
       "Bad URL 'https://api.example.com/x?access_token=" + token + "' for a made-up reason",
       "orv-plate: Bad URL 'https://api.example.com/x?access_token=*****' for a made-up reason (code 3)\n"},
      {"a quote cut off inside the token", CURLE_URL_MALFORMAT,
       "Bad URL https://api.example.com/x?access_token=" + token.substr(0, 7),
       "orv-plate: Bad URL https://api.example.com/x?access_token=***** (code 3)\n"},
      {"the token twice, outside any query", CURLE_SEND_ERROR, "sent " + token + " and " + token,
       "orv-plate: sent ***** and ***** (code 55)\n"},
      {"another value under the same key", CURLE_SEND_ERROR, "access_token=other",
       "orv-plate: access_token=other (code 55)\n"},
      {"line ends and control bytes", CURLE_RECV_ERROR, "first\r\nsecond\tthird\n",
       "orv-plate: first  second third (code 56)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = transfer_failure_line(c.code, c.details, token);
    EXPECT_EQ(line, c.line);
    // Either half alone would already give away much of the token, so both are searched for
    // besides the whole.
    for (const std::string& secret : {token, token.substr(0, token.size() / 2), token.substr(token.size() / 2)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
