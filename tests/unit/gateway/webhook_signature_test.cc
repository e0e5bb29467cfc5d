/*
 * Checks the webhook signing helpers against a published example and edge cases. SigningKey is
 * built from a secret; it signs hex and verifies timestamp-plus-body signatures. SeedFromSecret
 * stretches or cuts the secret into a 32-byte seed. TimestampIsFresh bounds how far a timestamp
 * may stray from now, and ValidationAnswer turns an op 13 validation body into a JSON reply. No
 * fixture is shared, so each test builds its own key from a secret.
 */
#include <gtest/gtest.h>

#include <string>

#include "gateway/webhook/signature.h"
#include "support/json.h"

namespace ruda::gateway::webhook {
namespace {

// The platform's published validation example.
constexpr std::string_view kDocSecret = "DG5b3D7t7Q6MTUgQ";
// The d object's event_ts and plain_token are the two parts the expected signature covers, in that
// order.
constexpr std::string_view kDocValidation =
    R"({"d":{"plain_token":"Arq0D5A61EgUu4OxUvOp","event_ts":"1725442341"},"op":13})";
// 128 hex digits, that is 64 signature bytes; the refusal cases below show Verify accepts no other
// length.
constexpr std::string_view kDocSignature =
    "87befc99c42c651b3aac0278e71ada338433ae26fcb24307bdc5ad38c1adc2d0"
    "1bcfcadc0842edac85e85205028a1132afe09280305f13aa6909ffc2d652c706";

TEST(WebhookSignatureTest, PlatformVectors) {
  const auto doc_key = SigningKey::FromSecret(kDocSecret);
  ASSERT_TRUE(doc_key);
  // The signed message is event_ts followed directly by plain_token, with no separator.
  EXPECT_EQ(doc_key->SignHex("1725442341Arq3O1A71PmHo0LoCgQu"), kDocSignature);
  // The validation signature also verifies as an event signature (timestamp + body).
  EXPECT_TRUE(doc_key->Verify("1725442341", "Arq3O1A71PmHo0LoCgQu", kDocSignature));

  // ValidationAnswer reads plain_token and event_ts from d and returns JSON holding plain_token
  // and a signature, which must equal the direct SignHex result above.
  const auto answer = ValidationAnswer(*doc_key, kDocValidation);
  ASSERT_TRUE(answer);
  support::JsonDocument parsed;
  ASSERT_TRUE(parsed.Parse(*answer));
  EXPECT_EQ(parsed.GetText("plain_token"), "Arq3O1A71PmHo0LoCgQu");
  EXPECT_EQ(parsed.GetText("signature"), kDocSignature);

  // The published public key of a secret shorter than 32 bytes (seed "…YPG7naOC").
  const auto short_key = SigningKey::FromSecret("naMW5tyHI9qpLPNetnXCI1vkANY2");
  ASSERT_TRUE(short_key);
  // Only the first 34 hex digits, 17 bytes of the key, are compared.
  EXPECT_EQ(short_key->PublicKeyHex().substr(0, 34), "d7c362fe78aef81ff23287b493628b5db0");
}

// Secrets shorter than 32 bytes are repeated and cut at 32, longer ones just cut: for "abc", ten
// copies give 30 bytes and "ab" makes 32.
TEST(WebhookSignatureTest, SeedRepeatsTheSecret) {
  struct Case {
    std::string_view secret;
    std::string_view seed;
  };
  for (const Case& c : {
           Case{"abc", "abcabcabcabcabcabcabcabcabcabcab"},
           Case{"naMW5tyHI9qpLPNetnXCI1vkANY2", "naMW5tyHI9qpLPNetnXCI1vkANY2naOC"},
           Case{"0123456789abcdef0123456789abcdefXYZ", "0123456789abcdef0123456789abcdef"},
       }) {
    const auto seed = SeedFromSecret(c.secret);
    ASSERT_TRUE(seed) << c.secret;
    EXPECT_EQ(std::string(seed->begin(), seed->end()), c.seed) << c.secret;
  }
  // An empty secret has nothing to repeat, so both the seed and the key are refused.
  EXPECT_FALSE(SeedFromSecret(""));
  EXPECT_FALSE(SigningKey::FromSecret(""));
}

TEST(WebhookSignatureTest, RefusesBadSignatures) {
  const auto key = SigningKey::FromSecret(kDocSecret);
  const auto other = SigningKey::FromSecret("another-secret");
  ASSERT_TRUE(key && other);
  const std::string timestamp = "1725442341";
  const std::string body = R"({"op":0,"s":1,"t":"GROUP_AT_MESSAGE_CREATE","d":{}})";
  // A body shaped like a dispatched event; the good signature covers timestamp + body.
  const std::string good = key->SignHex(timestamp + body);
  ASSERT_TRUE(key->Verify(timestamp, body, good));

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(key->Verify(timestamp, body, upper)) << "hex is read in either case";

  // Sets one hex digit to '0', or to '1' where it already is '0', so the digit always changes.
  auto flip = [&](std::size_t index) {
    std::string s = good;
    s[index] = s[index] == '0' ? '1' : '0';
    return s;
  };
  std::string high_bits = good;  // last byte with its top three bits set
  // Index 126 is the high hex digit of the last byte, and 'e' is 1110 in binary.
  high_bits[126] = 'e';
  std::string sig_with_space = " " + good.substr(1);

  struct Case {
    const char* what;
    std::string timestamp;
    std::string body;
    std::string signature;
  };
  // Each case differs from a valid call in one way: the signature's length, characters or bytes,
  // the signed message, or the key that made it.
  const Case cases[] = {
      {"missing", timestamp, body, ""},
      {"one byte short", timestamp, body, good.substr(0, 126)},
      {"one byte long", timestamp, body, good + "00"},
      {"odd length", timestamp, body, good.substr(0, 127)},
      {"not hex", timestamp, body, std::string(128, 'g')},
      {"space", timestamp, body, sig_with_space},
      {"flipped in R", timestamp, body, flip(3)},
      {"flipped in S", timestamp, body, flip(100)},
      {"non-canonical S", timestamp, body, high_bits},
      {"all zero", timestamp, body, std::string(128, '0')},
      {"other timestamp", "1725442342", body, good},
      {"body changed", timestamp, body + " ", good},
      {"other bot's key", timestamp, body, other->SignHex(timestamp + body)},
  };
  for (const Case& c : cases) {
    // None may verify; the streamed name tells which case did.
    EXPECT_FALSE(key->Verify(c.timestamp, c.body, c.signature)) << c.what;
  }
}

// The window is inclusive on both sides: now ± kTimestampToleranceSeconds passes, one second
// further fails, and only plain decimal digits that fit are read, so a sign, fraction, space, hex
// prefix or overflow fails.
TEST(WebhookSignatureTest, TimestampWindow) {
  constexpr std::int64_t now = 1725442341;
  struct Case {
    std::string timestamp;
    bool fresh;
  };
  const Case cases[] = {
      {"1725442341", true},
      {std::to_string(now - kTimestampToleranceSeconds), true},
      {std::to_string(now + kTimestampToleranceSeconds), true},
      {std::to_string(now - kTimestampToleranceSeconds - 1), false},
      {std::to_string(now + kTimestampToleranceSeconds + 1), false},
      {"", false},
      {"-1725442341", false},
      {"1725442341.5", false},
      {" 1725442341", false},
      {"0x66d7f225", false},
      {"99999999999999999999999", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TimestampIsFresh(c.timestamp, now), c.fresh) << c.timestamp;
}

TEST(WebhookSignatureTest, ValidationAnswerNeedsTokenAndTimestamp) {
  const auto key = SigningKey::FromSecret(kDocSecret);
  ASSERT_TRUE(key);
  // A missing plain_token, a missing event_ts, an op other than 13, or text that is not JSON each
  // gives no answer.
  for (std::string_view body : {
           R"({"op":13,"d":{"event_ts":"1725442341"}})",
           R"({"op":13,"d":{"plain_token":"x"}})",
           R"({"op":0,"d":{"plain_token":"x","event_ts":"1"}})",
           "not json",
       }) {
    EXPECT_FALSE(ValidationAnswer(*key, body)) << body;
  }
  // event_ts as a number signs its digits.
  const auto numeric = ValidationAnswer(*key, R"({"op":13,"d":{"plain_token":"t","event_ts":17}})");
  ASSERT_TRUE(numeric);
  // With event_ts 17 and plain_token "t" the signed message is "17t", and that signature's hex
  // must appear in the answer.
  EXPECT_NE(numeric->find(key->SignHex("17t")), std::string::npos);
}

}  // namespace
}  // namespace ruda::gateway::webhook
