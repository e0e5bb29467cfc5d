#include "support/media_type.h"

#include <string>
#include <unordered_map>

namespace ruda::support {
namespace {

struct MimeRow {
  std::string_view extension;  // lower case, with its dot
  std::string_view type;
};

constexpr MimeRow kMimeRows[] = {
#include "support/mime_table.inc"
};

constexpr std::string_view kOctetStream = "application/octet-stream";

// Tested in order on the first 16 bytes as upper-case hex; the first match wins. A row with
// also_at_16 matches only when those hex digits follow at position 16 (RIFF: WEBP or else ANI).
struct ImagePrefix {
  std::string_view prefix;
  std::string_view type;
  std::string_view also_at_16 = {};
};

constexpr ImagePrefix kImagePrefixes[] = {
    {"FFD8FF", "JPEG"},
    {"89504E470D0A1A0A0000000D49484452", "PNG"},
    {"47494638", "GIF"},
    {"49492A00", "TIFF"},
    {"4D4D002A", "TIFF"},
    {"424D", "BMP"},
    {"0A", "PCX"},
    {"3C", "SVG"},
    {"38425053000100000000000000", "PSD"},
    {"465753", "SWF"},
    {"D7CDC69A0000", "WMF"},
    {"01000000", "EMF"},
    {"C5D0D3C6", "EPS"},
    {"0000020000", "TGA"},
    {"0000100000", "TGA"},
    {"00000100", "ICO"},
    {"00000200", "CUR"},
    {"52494646", "WEBP", "57454250"},
    {"52494646", "ANI"},
    {"464F524D", "IFF"},
};

constexpr std::size_t kSniffedBytes = 16;

const std::unordered_map<std::string_view, std::string_view>& MimeIndex() {
  // Built once on first use; the initialisation of a function-local static is thread-safe.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    map->reserve(std::size(kMimeRows));
    for (const MimeRow& row : kMimeRows) map->emplace(row.extension, row.type);  // first row wins
    return map;
  }();
  return *index;
}

}  // namespace

std::string_view ImageType(std::string_view bytes) {
  if (bytes.size() < kSniffedBytes) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  char hex_buffer[kSniffedBytes * 2];
  for (std::size_t i = 0; i < kSniffedBytes; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    hex_buffer[2 * i] = kHex[byte >> 4];
    hex_buffer[2 * i + 1] = kHex[byte & 0x0f];
  }
  const std::string_view hex(hex_buffer, sizeof hex_buffer);
  for (const ImagePrefix& row : kImagePrefixes) {
    if (!hex.starts_with(row.prefix)) continue;
    if (!row.also_at_16.empty() && hex.substr(16, row.also_at_16.size()) != row.also_at_16) {
      continue;
    }
    return row.type;
  }
  return {};
}

std::string_view MimeType(std::string_view extension) {
  try {
    std::string key = ".";
    for (const char c : extension) {
      if (c == '.') continue;
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto& index = MimeIndex();
    const auto found = index.find(key);
    return found == index.end() ? kOctetStream : found->second;
  } catch (...) {
    return kOctetStream;
  }
}

}  // namespace ruda::support
