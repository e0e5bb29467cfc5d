/*
 * Hashing and Base64 helpers over OpenSSL's EVP calls: MD5 shown as lower-case hex, Base64 encoded
 * in int-sized pieces and decoded only from the strict padded form. Failures come back as an empty
 * string or nullopt.
 */
#include "support/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace ruda::support {
namespace {

// EVP_EncodeBlock takes an int length: whole 3-byte groups per call keep the pieces joinable.
constexpr std::size_t kEncodeChunk = 3 * (1u << 28);

bool IsBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string rather than hex; MD5 gives 16 bytes, so a success is 32
  // characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string Base64Encode(std::string_view bytes) {
  std::string text;
  try {
    // Four characters per started 3-byte group: 5 bytes need (5+2)/3*4 = 8; a size too large to
    // allocate returns empty.
    text.resize((bytes.size() + 2) / 3 * 4);
  } catch (...) {
    return {};
  }
  std::size_t written = 0;
  while (!bytes.empty()) {
    // Each piece but the last is a multiple of 3, so padding appears only at the end of the joined
    // text.
    const std::size_t piece = std::min(bytes.size(), kEncodeChunk);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(piece));
    if (n < 0) return {};
    written += static_cast<std::size_t>(n);
    bytes.remove_prefix(piece);
  }
  text.resize(written);
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Strict form only: whole 4-character groups, "=" only as the last one or two characters.
  // EVP_DecodeBlock would skip blanks and count padding as zero bytes.
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = 0;
  // The size is a non-zero multiple of 4 here, so text[size-2] exists; only trailing '=' skip the
  // letter check, so an '=' earlier fails.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Letter(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  std::string bytes;
  try {
    bytes.resize(text.size() / 4 * 3);
  } catch (...) {
    return std::nullopt;
  }
  if (text.empty()) return bytes;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // Padding counts as zero bytes here, 3 per group: 8 characters with one '=' must give 6, then
  // drop 1, leaving 5.
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return std::nullopt;
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace ruda::support
