#pragma once

// The secret encoding of the account store's "pwd" values: each byte of the client secret (GBK)
// XORed with a one-byte mask and written as two upper-case hex digits, followed by a nine-character
// check tag derived from a key text. This only keeps the secret from being read at a glance; the
// store file's permissions (owner only) are what protect it.
//
// Pure values; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace ruda::support {
class Settings;
}

namespace ruda::accounts {

inline constexpr std::size_t kSecretTagLength = 9;

class SecretCodec {
 public:
  SecretCodec(std::uint8_t mask, std::string_view key_text);

  // Mask and key text from the settings (section "store", keys "secret_mask" and "secret_key").
  // A mask that is not a number from 0 to 255 ("0x5A" or decimal) falls back to the table default.
  static SecretCodec FromSettings(const support::Settings& settings);

  std::string Encode(std::string_view secret) const;
  // The empty text when the value does not end in the check tag (compared case-sensitively).
  std::string Decode(std::string_view stored) const;

  std::uint8_t mask() const { return mask_; }
  // Nine upper-case hex digits: characters 3 to 11 of the key text's MD5 digest.
  const std::string& tag() const { return tag_; }

 private:
  std::uint8_t mask_;
  std::string tag_;
};

// "0x5A", "0X5a" or "90" -> the byte; false for anything else or a value above 255.
bool ParseMask(std::string_view text, std::uint8_t* mask);

}  // namespace ruda::accounts
