/*
 * Builds an Ed25519 key pair from a bot's secret by repeating the secret's bytes into a 32-byte
 * seed, and uses it to verify callback signatures and to sign the platform's URL validation
 * answer. A callback is checked by Verify over the timestamp followed by the body, against 128 hex
 * digits, and its timestamp must lie within kTimestampToleranceSeconds of now (TimestampIsFresh).
 * ValidationAnswer answers an op 13 request by signing event_ts followed by plain_token. A
 * SigningKey comes only from FromSecret, which fails on an empty secret or any OpenSSL error.
 */
#include "gateway/webhook/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <charconv>

#include "support/json.h"

namespace ruda::gateway::webhook {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Lowercase digits, so every hex string produced here is lowercase.
constexpr char kHexDigits[] = "0123456789abcdef";
// The message buffer a thread keeps between two checks, at most.
constexpr std::size_t kKeptMessageBytes = 64 * 1024;

// Each byte becomes two digits, high nibble first: 0xAB gives "ab".
std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 bytes of hex (either case), or nullopt.
std::optional<std::array<unsigned char, 64>> DecodeSignature(std::string_view hex) {
  std::array<unsigned char, 64> bytes{};
  // A 64-byte signature needs exactly 128 hex digits; any other length is refused.
  if (hex.size() != bytes.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

struct SigningKey::Keys {
  Pkey private_key;
  Pkey public_key;
  std::array<unsigned char, 32> public_raw{};
};

// The secret's bytes repeat until 32 are filled: "abc" gives a, b, c, a, b, c and so on; a secret
// longer than 32 bytes contributes only its first 32.
std::optional<std::array<std::uint8_t, 32>> SeedFromSecret(std::string_view secret) {
  if (secret.empty()) return std::nullopt;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed[i] = static_cast<std::uint8_t>(secret[i % secret.size()]);
  }
  return seed;
}

// The public key is taken from the private one and rebuilt as its own key object, which Verify
// uses; any OpenSSL failure yields nullopt.
std::optional<SigningKey> SigningKey::FromSecret(std::string_view secret) {
  const auto seed = SeedFromSecret(secret);
  if (!seed) return std::nullopt;
  auto keys = std::make_shared<Keys>();
  keys->private_key.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()));
  if (!keys->private_key) return std::nullopt;
  std::size_t length = keys->public_raw.size();
  if (EVP_PKEY_get_raw_public_key(keys->private_key.get(), keys->public_raw.data(), &length) != 1 ||
      length != keys->public_raw.size()) {
    return std::nullopt;
  }
  keys->public_key.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys->public_raw.data(), length));
  if (!keys->public_key) return std::nullopt;
  return SigningKey(std::move(keys));
}

std::string SigningKey::PublicKeyHex() const {
  return Hex(keys_->public_raw.data(), keys_->public_raw.size());
}

// An empty string means signing failed; ValidationAnswer checks for it.
std::string SigningKey::SignHex(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keys_->private_key.get()) != 1) {
    return {};
  }
  std::array<unsigned char, 64> signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    return {};
  }
  return Hex(signature.data(), signature.size());
}

bool SigningKey::Verify(std::string_view timestamp, std::string_view body,
                        std::string_view signature_hex) const {
  const auto signature = DecodeSignature(signature_hex);
  // A scalar with any of the top three bits set is never canonical; refuse it before OpenSSL.
  if (!signature || ((*signature)[63] & 0xE0) != 0) return false;
  // Each thread keeps its context and message buffer: a verify pool checks callback after
  // callback, and neither needs to be made anew for each.
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  thread_local std::string message;
  // Timestamp and body are joined with no separator: "100" and "{}" are verified as "100{}".
  message.assign(timestamp).append(body);
  // The kept context is reset before each use, so nothing from the previous check carries over.
  if (!ctx || EVP_MD_CTX_reset(ctx.get()) != 1 ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, keys_->public_key.get()) != 1) {
    return false;
  }
  const bool valid = EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                      reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size()) == 1;
  // A large body's bytes are not kept for the thread's life.
  if (message.capacity() > kKeptMessageBytes) std::string().swap(message);
  // A refused signature leaves nothing on the thread's error queue for its next TLS call.
  if (!valid) ERR_clear_error();
  return valid;
}

bool TimestampIsFresh(std::string_view timestamp, std::int64_t now_seconds) {
  std::int64_t value = 0;
  const char* end = timestamp.data() + timestamp.size();
  // At most 18 digits always fit an int64, so from_chars cannot overflow; a sign, spaces or
  // trailing text are refused.
  if (timestamp.empty() || timestamp.size() > 18) return false;
  const auto [rest, error] = std::from_chars(timestamp.data(), end, value);
  if (error != std::errc() || rest != end || value < 0) return false;
  // The distance is taken both ways, so a timestamp ahead of now is judged like one behind it.
  const std::int64_t distance = value > now_seconds ? value - now_seconds : now_seconds - value;
  return distance <= kTimestampToleranceSeconds;
}

std::optional<std::string> ValidationAnswer(const SigningKey& key, std::string_view body) {
  support::JsonDocument request;
  // Only op 13 is answered; a missing plain_token or event_ts also yields nullopt.
  if (!request.Parse(body) || request.GetInt("op") != 13) return std::nullopt;
  const std::string token = request.GetText("d.plain_token");
  const std::string event_ts = request.GetText("d.event_ts");
  if (token.empty() || event_ts.empty()) return std::nullopt;
  // The platform's token is signed after event_ts, in the same order Verify joins timestamp and
  // body.
  const std::string signature = key.SignHex(event_ts + token);
  if (signature.empty()) return std::nullopt;
  support::JsonDocument answer;
  answer.Reset();
  answer.SetText("plain_token", token);
  answer.SetText("signature", signature);
  return answer.Serialize();
}

}  // namespace ruda::gateway::webhook
