#include "accounts/secret_codec.h"

#include <cctype>

#include "support/digest.h"
#include "support/settings.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::accounts {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool ParseMask(std::string_view text, std::uint8_t* mask) { return support::ParseByte(text, mask); }

SecretCodec::SecretCodec(std::uint8_t mask, std::string_view key_text) : mask_(mask) {
  tag_ = support::Md5Hex(key_text).substr(2, kSecretTagLength);
  for (char& c : tag_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

SecretCodec SecretCodec::FromSettings(const support::Settings& settings) {
  std::uint8_t mask = 0;
  if (!ParseMask(settings.Get(support::SettingId::kSecretMask), &mask) &&
      !ParseMask(support::Setting(support::SettingId::kSecretMask).default_value, &mask)) {
    mask = 0;
  }
  return SecretCodec(mask, settings.Get(support::SettingId::kSecretKey));
}

std::string SecretCodec::Encode(std::string_view secret) const {
  // The stored bytes are those of the secret in GBK, as stores written on Windows hold them.
  const std::string bytes = support::Utf8ToGbk(secret, support::GbkFallback::kQuestionMark);
  std::string out;
  out.reserve(bytes.size() * 2 + tag_.size());
  for (unsigned char byte : bytes) {
    const unsigned char masked = byte ^ mask_;
    out.push_back(kHexDigits[masked >> 4]);
    out.push_back(kHexDigits[masked & 0xF]);
  }
  out += tag_;
  return out;
}

std::string SecretCodec::Decode(std::string_view stored) const {
  if (stored.size() < tag_.size() || stored.substr(stored.size() - tag_.size()) != tag_) return {};
  stored.remove_suffix(tag_.size());
  std::string bytes;
  bytes.reserve(stored.size() / 2);
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
    // A pair is read like a hex number prefix: a leading non-digit skips the pair, a trailing
    // non-digit ends the number after one digit.
    int value = support::HexDigitValue(stored[i]);
    if (value < 0) continue;
    const int low = support::HexDigitValue(stored[i + 1]);
    if (low >= 0) value = value * 16 + low;
    bytes.push_back(static_cast<char>(value ^ mask_));
  }
  return support::GbkToUtf8(bytes);
}

}  // namespace ruda::accounts
