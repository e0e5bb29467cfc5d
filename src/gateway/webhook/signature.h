#pragma once

// The WebHook signing key of one bot and the checks made with it. The platform signs every
// callback with Ed25519; the key is derived from the bot's client secret (the secret repeated
// until it fills the 32-byte seed). We verify "X-Signature-Timestamp" followed by the raw body,
// and answer the callback-address validation (op 13) by signing event_ts followed by plain_token.
//
// A key is immutable once made: any thread may use one concurrently. Nothing throws.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ruda::gateway::webhook {

// How far "X-Signature-Timestamp" may lie from our clock, either way, before a callback counts as
// a replay.
inline constexpr std::int64_t kTimestampToleranceSeconds = 300;

// The 32-byte seed: the secret repeated until it is at least 32 bytes long, cut to 32. nullopt for
// an empty secret, which has no key.
std::optional<std::array<std::uint8_t, 32>> SeedFromSecret(std::string_view secret);

class SigningKey {
 public:
  // nullopt when the secret is empty or OpenSSL cannot make the key.
  static std::optional<SigningKey> FromSecret(std::string_view secret);

  // 64 lower-case hex digits.
  std::string PublicKeyHex() const;
  // 128 lower-case hex digits; "" when OpenSSL fails.
  std::string SignHex(std::string_view message) const;
  // True only for a well-formed signature (128 hex digits, top three bits of the last byte clear)
  // that verifies over timestamp + body with this key's public half.
  bool Verify(std::string_view timestamp, std::string_view body,
              std::string_view signature_hex) const;

 private:
  struct Keys;
  explicit SigningKey(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
  std::shared_ptr<const Keys> keys_;
};

// The timestamp header as Unix seconds within kTimestampToleranceSeconds of now_seconds; false for
// a missing, malformed or distant one.
bool TimestampIsFresh(std::string_view timestamp, std::int64_t now_seconds);

// The answer to a validation body {"op":13,"d":{"plain_token":…,"event_ts":…}}:
// {"plain_token":…,"signature":hex(sign(event_ts + plain_token))}. nullopt when the body is not
// such a request (missing token or event_ts).
std::optional<std::string> ValidationAnswer(const SigningKey& key, std::string_view body);

}  // namespace ruda::gateway::webhook
