#pragma once

// Storage of the JSON document, shared by json.cc, json_parse.cc and json_store.cc only.
//
// A document is three flat arrays: the bytes (the source text of the last parse followed by every
// text written later), the nodes, and the child lists of containers (node ids). Everything refers
// to everything else by 32-bit offsets, so a copy is a plain member-wise copy and nothing points
// into a buffer that may move. Replaced values stay behind as garbage until the next Parse or
// Reset; documents live for one operation, so that is cheaper than tracking ownership.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace ruda::support {
namespace json_internal {

enum class Kind : uint8_t { kNull, kFalse, kTrue, kInteger, kReal, kString, kArray, kObject };

// The string holds its escaped source form (raw mode).
inline constexpr uint8_t kFlagRaw = 1;
// A raw string that contains at least one escape.
inline constexpr uint8_t kFlagEscaped = 2;

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
// Zero bytes kept after a text handed to the parser, so that 16-byte loads and one-byte look-ahead
// never leave the buffer and always stop at a byte that matches nothing.
inline constexpr uint32_t kPadding = 16;
// Bytes and node counts must stay representable as 32-bit offsets.
inline constexpr size_t kMaxBytes = 0xF0000000u;
// Objects with more members than this get a hash index; smaller ones are scanned.
inline constexpr uint32_t kLinearMembers = 8;

struct Node {
  Kind kind = Kind::kNull;
  uint8_t flags = 0;
  // Key of an object member, in bytes; unused for other nodes.
  uint32_t key_off = 0;
  uint32_t key_len = 0;
  // Strings and numbers: text in bytes. Containers: first slot in kids and element count.
  uint32_t off = 0;
  uint32_t len = 0;
  // Containers: slots reserved in kids from off.
  uint32_t cap = 0;
  // Objects: entry in indexes, or kNone.
  uint32_t index = kNone;
};

// Open-addressing table over the members of one object: slot pairs (position + 1, hash) in
// JsonDocument::Impl::slots, 0 marking an empty slot. Covers members [0, covered); members are
// only ever appended while a node stays an object, so a lagging index is brought up to date on
// the next lookup.
struct HashIndex {
  uint32_t slots_off = 0;
  uint32_t mask = 0;
  uint32_t covered = 0;
};

uint32_t HashKey(std::string_view key);

// Decodes the \uXXXX escape at p (which points at the backslash; six readable bytes, four hex
// digits known to be there) and the low-surrogate escape after it when it forms a pair. Writes
// the UTF-8 form at *w (nothing for U+0000, U+FFFD for an unpaired surrogate) and returns the
// source bytes consumed (6 or 12). end bounds the look-ahead for the pair.
size_t DecodeUnicodeEscape(const char* p, const char* end, char** w);

}  // namespace json_internal

struct JsonDocument::Impl {
  using Node = json_internal::Node;

  std::string bytes;
  std::vector<Node> nodes;
  std::vector<uint32_t> kids;
  std::vector<json_internal::HashIndex> indexes;
  std::vector<uint32_t> slots;
  uint32_t root = json_internal::kNone;

  // Parser scratch, kept for its capacity.
  std::vector<uint32_t> pending;
  std::vector<uint32_t> open;

  void Clear();

  std::string_view Text(uint32_t off, uint32_t len) const {
    return std::string_view(bytes.data() + off, len);
  }
  std::string_view KeyOf(uint32_t node) const {
    const Node& n = nodes[node];
    return Text(n.key_off, n.key_len);
  }
  uint32_t Kid(uint32_t container, uint32_t pos) const { return kids[nodes[container].off + pos]; }

  // Appends text to bytes; returns its offset. Throws std::length_error past kMaxBytes.
  uint32_t AppendBytes(std::string_view text);
  uint32_t NewNode(json_internal::Kind kind);
  // Gives the node a new value of kind (empty container, or scalar without text); its key stays.
  void Become(uint32_t node, json_internal::Kind kind);
  void AppendKid(uint32_t container, uint32_t kid);

  // Position of the member with this key, or kNone. Builds or extends the object's hash index.
  uint32_t FindMember(uint32_t object, std::string_view key);
  // Removes duplicate keys of a freshly parsed object, the later value taking the earlier one's
  // place; builds the hash index of large objects on the way.
  void DedupeMembers(uint32_t object);

  // Parses bytes [begin, end), which must be followed by kPadding zero bytes, into new nodes.
  // Returns the new value's node, or kNone (new nodes then left behind for the caller to drop).
  uint32_t ParseRange(uint32_t begin, uint32_t end, ParseMode mode);
  // Appends text (plus padding) to bytes and parses it; on failure every array is back to its
  // previous size. Returns the new value's node or kNone.
  uint32_t ParseAppended(std::string_view text, ParseMode mode);

  // Deep copy of other's node into new nodes of this document (other must not be this).
  uint32_t CopyFrom(const Impl& other, uint32_t node);

 private:
  uint32_t NewIndex(uint32_t capacity);
  void IndexInsert(json_internal::HashIndex& index, uint32_t pos, uint32_t hash);
  uint32_t IndexFind(const json_internal::HashIndex& index, uint32_t object, std::string_view key,
                     uint32_t hash) const;
};

namespace json_internal {

enum class Style {
  kDocument,  // the eight short escapes, members in insertion order
  kStore,     // the account-store flavour's escapes
};

// Compact JSON of node appended to out; no recursion.
void WriteValue(const JsonDocument::Impl& d, uint32_t node, Style style, std::string& out);
// The quoted, escaped form of a decoded string.
void AppendQuoted(std::string_view text, Style style, std::string& out);
// A raw-mode string's text: short escapes resolved; \uXXXX kept as six characters, or decoded
// when decode_unicode.
std::string UnescapeRaw(std::string_view source, bool decode_unicode);
// Value of a number text; out-of-range texts give 0 or an infinity.
double RealValue(std::string_view text);
// Integer reading of a value (booleans, number texts, leading digits of strings), saturating.
int64_t Int64Of(const JsonDocument::Impl& d, uint32_t node);

}  // namespace json_internal
}  // namespace ruda::support
