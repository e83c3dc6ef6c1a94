/*
 * Checks that secrets in a text give way to a mark, whole or cut, while the public parts beside
 * them stay readable. The table-driven test gives a redaction three made-up secrets and compares
 * the exact output. The credentials tests instead take each form of the client secret from
 * secret_forms, pass it through credentials() directly or inside a token endpoint's answer, and
 * let leaked_piece search what is shown for surviving pieces.
 */
#include "support/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/form_urlencoded.h"
#include "orv/base64.h"
#include "token/token_answer.h"
#include "token/token_request.h"
#include "token/token_text.h"

namespace {

using orv::detail::credentials_redaction;
using orv::detail::redaction;
using orv::detail::shortest_hidden_piece;

const std::string client_id = "client 7+x";
// Form-encoding changes it ("s&e c" is "s%26e+c"), so each form differs.
const std::string client_secret = "s&e c:r=t/0123456789abcdef";

std::string base64(const std::string& text) {
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<std::uint32_t>(text.size()));
}

const redaction& credentials() {
  static const redaction hidden =
      credentials_redaction({client_id, client_secret, orv::client_authentication::basic});
  return hidden;
}

// Every form the secret takes on the wire, as an echoing endpoint would
// quote it back, made here independently of the code under test.
struct Form {
  const char* name;
  std::string text;
};

std::vector<Form> secret_forms() {
  const std::string encoded_pair = orv::detail::form_urlencode(client_id) + ":" +
                                   orv::detail::form_urlencode(client_secret);
  return {{"Raw", client_secret},
          {"FormEncoded", "client_secret=" + orv::detail::form_urlencode(client_secret)},
          {"BasicRaw", client_id + ":" + client_secret},
          {"BasicEncoded", encoded_pair},
          {"BasicBase64", "Authorization=Basic " + base64(encoded_pair)}};
}

// Whether any piece of shortest_hidden_piece bytes that holds part of the
// secret survives in `shown`: the secret itself, its encoding, and the Base64
// digits past the client id's.
std::string leaked_piece(const std::string& shown) {
  const std::string encoded_id = orv::detail::form_urlencode(client_id);
  const std::string encoded_pair = encoded_id + ":" + orv::detail::form_urlencode(client_secret);
  const std::string pair_base64 = base64(encoded_pair);
  // The pair starts with the id, whose Base64 digits may stay, so they are skipped. The encoded id
  // and its colon are 13 bytes, and 13 * 4 / 3 gives 17: the digit at index 17 is the first to
  // carry bits of the secret, after the last two bits of the colon.
  const std::vector<std::string> secret_only = {client_secret, orv::detail::form_urlencode(client_secret),
                                                pair_base64.substr((encoded_id.size() + 1) * 4 / 3)};
  for (const std::string& form : secret_only) {
    // The sum on the left keeps the unsigned sizes from wrapping when a form is shorter than a
    // piece; such a form has nothing to compare.
    for (std::size_t at = 0; at + shortest_hidden_piece <= form.size(); ++at) {
      const std::string piece = form.substr(at, shortest_hidden_piece);
      if (shown.find(piece) != std::string::npos) return piece;
    }
  }
  return "";
}

struct Row {
  const char* name;
  std::string text;
  std::string shown;
};

class Redaction : public testing::TestWithParam<Row> {};

TEST_P(Redaction, Hides) {
  redaction hidden;
  hidden.hide("tok-0123abcd.ef-9", orv::detail::token_query_key).hide("aa");
  // The 9 covers "client-7:" with its colon, which may be shown. Only pieces reaching past it are
  // hidden: in client-7:s3cr3t the first eight bytes to do so are ient-7:s, so cl stays in the row
  // PairCutInTheSecret.
  hidden.hide("client-7:s3cr3t-v4lue", {}, 9);
  EXPECT_EQ(hidden.apply(GetParam().text), GetParam().shown);
}

// Ten asterisks are two marks side by side, which aaa gives as well as aaaa for the two-byte
// secret aa.
INSTANTIATE_TEST_SUITE_P(
    Rows, Redaction,
    testing::Values(Row{"NothingToHide", "nothing to hide", "nothing to hide"},
                    Row{"Whole", "sent tok-0123abcd.ef-9.", "sent *****."},
                    Row{"TwoWholeSideBySide", "tok-0123abcd.ef-9tok-0123abcd.ef-9", "**********"},
                    Row{"OverlappingWholes", "aaaa", "**********"},
                    Row{"WholeOverlappingItself", "aaa", "**********"},
                    Row{"WholeOverlappingItselfAmidText", "xaaay", "x**********y"},
                    Row{"CutAtTheEnd", "sent tok-0123ab", "sent *****"},
                    Row{"CutAtTheStart", "23abcd.ef-9 was sent", "***** was sent"},
                    Row{"PieceInTheMiddle", "x0123abcd.ey", "x*****y"},
                    Row{"SevenBytesStay", "sent tok-012", "sent tok-012"},
                    Row{"AnyStartAfterTheKey", "?access_token=tok", "?access_token=*****"},
                    Row{"KeyWithoutTheToken", "?access_token=other", "?access_token=other"},
                    Row{"PairWhole", "auth client-7:s3cr3t-v4lue ok", "auth ***** ok"},
                    Row{"PairCutInTheSecret", "auth client-7:s3cr3t", "auth cl*****"},
                    Row{"IdAloneStaysReadable", "unknown client-7: 1", "unknown client-7: 1"},
                    Row{"Empty", "", ""}),
    [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(RedactionCredentials, EveryFormHiddenWhole) {
  for (const Form& form : secret_forms()) {
    const std::string shown = credentials().apply("said: " + form.text + ".");
    EXPECT_EQ(leaked_piece(shown), "") << form.name << ": " << shown;
    // An empty text would pass the search for leaks too, so the mark itself must be there.
    EXPECT_NE(shown.find(orv::detail::concealed), std::string::npos) << form.name;
  }
  EXPECT_EQ(credentials().apply("unknown client " + client_id), "unknown client " + client_id);
}

// The endpoint quotes the request back at every offset around the cut at
// 200 bytes: in the refusal's description, and as the token_type (cut at 40).
TEST(RedactionCredentials, EchoAtEveryOffsetAroundTheCut) {
  const std::string prefix = "invalid_client: ";  // "error" ": " before the description
  for (const Form& form : secret_forms()) {
    const std::size_t length = form.text.size();
    // The raw secret has 26 bytes, so its offsets run from 156, where it ends two bytes before the
    // cut (16 + 156 + 26 = 198), to 186, where it starts two bytes after it. The bounds are
    // unsigned: a form longer than 182 bytes would wrap the first one, and the loop would not run.
    for (std::size_t offset = 200 - prefix.size() - length - 2; offset <= 200 - prefix.size() + 2; ++offset) {
      const std::string body = R"({"error":"invalid_client","error_description":")" + std::string(offset, 'x') +
                               form.text + R"( end"})";
      const auto answer = orv::detail::read_token_answer(401, body, credentials());
      EXPECT_EQ(leaked_piece(answer.problem), "") << form.name << " at " << offset << ": " << answer.problem;
    }
    for (std::size_t offset = 0; offset <= 40 + 2; ++offset) {
      const std::string body = R"({"access_token":"tok-1","expires_in":60,"token_type":")" +
                               std::string(offset, 'y') + form.text + R"("})";
      const auto answer = orv::detail::read_token_answer(200, body, credentials());
      // The body does hold a token, but the echoed text in token_type is not a type to accept, so
      // there is no grant and the problem is what gets shown.
      EXPECT_FALSE(answer.grant);
      EXPECT_EQ(leaked_piece(answer.problem), "") << form.name << " at " << offset << ": " << answer.problem;
    }
  }
}

}  // namespace
