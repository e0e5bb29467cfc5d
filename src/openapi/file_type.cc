#include "openapi/file_type.h"

#include <string>


namespace ruda::openapi {
namespace {

constexpr std::size_t kSniffed = 16;
constexpr std::string_view kOctetStream = "application/octet-stream";

// Hex prefixes of the first 16 bytes (upper case), tried in order; a second prefix of the same
// type follows as its own row. WEBP must come before ANI: both are RIFF files, told apart by
// "WEBP" at bytes 9 to 12.
struct Signature {
  std::string_view prefix;
  std::string_view name;
  std::string_view mime;
};
constexpr Signature kSignatures[] = {
    {"FFD8FF", "JPEG", "image/jpeg"},
    {"89504E470D0A1A0A0000000D49484452", "PNG", "image/png"},
    {"47494638", "GIF", "image/gif"},
    {"49492A00", "TIFF", "image/tiff"},
    {"4D4D002A", "TIFF", "image/tiff"},
    {"424D", "BMP", "image/bmp"},
    {"0A", "PCX", "image/x-pcx"},
    {"3C", "SVG", "image/svg+xml"},
    {"38425053000100000000000000", "PSD", "image/vnd.adobe.photoshop"},
    {"465753", "SWF", "application/x-shockwave-flash"},
    {"D7CDC69A0000", "WMF", "application/x-msmetafile"},
    {"01000000", "EMF", "image/x-emf"},
    {"C5D0D3C6", "EPS", "application/postscript"},
    {"0000020000", "TGA", "image/x-tga"},
    {"0000100000", "TGA", "image/x-tga"},
    {"00000100", "ICO", "image/x-icon"},
    {"00000200", "CUR", "image/x-win-bitmap"},
    {"52494646????????57454250", "WEBP", kOctetStream},
    {"52494646", "ANI", "application/x-navi-animation"},
    {"464F524D", "IFF", "image/x-iff"},
};

// "?" in a prefix matches any hex digit.
bool Matches(std::string_view hex, std::string_view prefix) {
  if (hex.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != '?' && prefix[i] != hex[i]) return false;
  }
  return true;
}

}  // namespace

FileType SniffFileType(std::string_view bytes) {
  if (bytes.size() < kSniffed) return {{}, kOctetStream};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const char c : bytes.substr(0, kSniffed)) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  for (const Signature& signature : kSignatures) {
    if (Matches(hex, signature.prefix)) return {signature.name, signature.mime};
  }
  return {{}, kOctetStream};
}

}  // namespace ruda::openapi
