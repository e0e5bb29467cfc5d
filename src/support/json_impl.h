#pragma once

// Storage of the JSON document, shared by json.cc, json_parse.cc and json_store.cc only.
//
// A document is three flat arrays: the bytes (the source text of the last parse followed by every
// text written later), the nodes, and the child lists of containers (node ids). Everything refers
// to everything else by 32-bit offsets, so a copy is a plain member-wise copy and nothing points
// into a buffer that may move. Replaced values stay behind as garbage until the next Parse or
// Reset; documents live for one operation, so that is cheaper than tracking ownership.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.h"

namespace ruda::support {
namespace json_internal {

enum class Kind : uint8_t { kNull, kFalse, kTrue, kInteger, kReal, kString, kArray, kObject };

// The string holds its escaped source form (raw mode).
inline constexpr uint8_t kFlagRaw = 1;
// A raw string that contains at least one escape.
inline constexpr uint8_t kFlagEscaped = 2;
// A raw string that contains a short escape (GetText must rewrite it).
inline constexpr uint8_t kFlagShortEscape = 4;

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
// Zero bytes kept after a text handed to the parser, so that 16-byte loads and one-byte look-ahead
// never leave the buffer and always stop at a byte that matches nothing.
inline constexpr uint32_t kPadding = 16;
// Bytes and node counts must stay representable as 32-bit offsets.
inline constexpr size_t kMaxBytes = 0xF0000000u;
// A write may pad an array with at most this many nulls; a farther index is refused rather than
// exhausting memory on a path built from outside input.
inline constexpr uint32_t kMaxPadding = 1 << 16;
// Objects with more members than this get a hash index; smaller ones are scanned, which for up
// to 16 short keys (the objects of gateway frames) costs less than hashing the key.
inline constexpr uint32_t kLinearMembers = 16;

// A growable array of trivially copyable values whose appends stay inline: the parser appends a
// node, a child id and a container per value, and std::vector's out-of-line append showed up as a
// tenth of the parse. Memory comes from malloc, so growth is one realloc.
template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector& other) { Append(other.data_, other.size_); }
  PodVector(PodVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodVector& operator=(const PodVector& other) {
    if (this != &other) {
      size_ = 0;
      Append(other.data_, other.size_);
    }
    return *this;
  }
  PodVector& operator=(PodVector&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~PodVector() { std::free(data_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void clear() { size_ = 0; }
  void pop_back() { --size_; }
  // Shrinking only, or growing with copies of value.
  void resize(size_t n, const T& value = T{}) {
    if (n > capacity_) Grow(n);
    for (size_t i = size_; i < n; ++i) data_[i] = value;
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  T& push_back(const T& value) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_] = value;
    return data_[size_++];
  }
  void Append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) Grow(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), values, n * sizeof(T));
    size_ += n;
  }

 private:
  __attribute__((noinline)) void Grow(size_t needed) {
    size_t capacity = capacity_ < 16 ? 16 : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* grown = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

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
// JsonDocument::Impl::slots, 0 marking an empty slot, at most half full. Kept up to date by every
// write that adds a member, so reads never change a document.
struct HashIndex {
  uint32_t slots_off = 0;
  uint32_t mask = 0;
};

// A container being parsed. Objects track their keys so far as a set of cheap signatures, so
// that only a repeated signature costs a search for a duplicate.
struct OpenContainer {
  uint32_t node;
  // Position (in the container's pending members) the member being parsed replaces, or kNone.
  uint32_t duplicate;
  uint64_t seen;
};

uint32_t HashKey(std::string_view key);

// Byte equality for keys, cheaper than memcmp for the short keys of real documents.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a1, a2, b1, b2;
    std::memcpy(&a1, a, 8);
    std::memcpy(&b1, b, 8);
    std::memcpy(&a2, a + n - 8, 8);
    std::memcpy(&b2, b + n - 8, 8);
    return ((a1 ^ b1) | (a2 ^ b2)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t a1, a2, b1, b2;
    std::memcpy(&a1, a, 4);
    std::memcpy(&b1, b, 4);
    std::memcpy(&a2, a + n - 4, 4);
    std::memcpy(&b2, b + n - 4, 4);
    return ((a1 ^ b1) | (a2 ^ b2)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

// Decodes the \uXXXX escape at p (which points at the backslash; six readable bytes, four hex
// digits known to be there) and the low-surrogate escape after it when it forms a pair. Writes
// the UTF-8 form at *w (nothing for U+0000, U+FFFD for an unpaired surrogate) and returns the
// source bytes consumed (6 or 12). end bounds the look-ahead for the pair.
size_t DecodeUnicodeEscape(const char* p, const char* end, char** w);

}  // namespace json_internal

struct JsonDocument::Impl {
  using Node = json_internal::Node;

  std::string bytes;
  json_internal::PodVector<Node> nodes;
  json_internal::PodVector<uint32_t> kids;
  std::vector<json_internal::HashIndex> indexes;
  std::vector<uint32_t> slots;
  uint32_t root = json_internal::kNone;
  // The text of the last ParseRange had white space outside its strings.
  bool spaced = false;

  // Parser scratch, kept for its capacity.
  json_internal::PodVector<uint32_t> pending;
  json_internal::PodVector<json_internal::OpenContainer> open;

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
  __attribute__((always_inline)) uint32_t NewNode(json_internal::Kind kind) {
    if (nodes.size() >= json_internal::kMaxBytes) ThrowTooLarge();
    nodes.push_back(Node{}).kind = kind;
    return static_cast<uint32_t>(nodes.size() - 1);
  }
  [[noreturn]] static void ThrowTooLarge();
  // Gives the node a new value of kind (empty container, or scalar without text); its key stays.
  void Become(uint32_t node, json_internal::Kind kind);
  void AppendKid(uint32_t container, uint32_t kid);
  // AppendKid for an object member (kid carries its key), keeping the hash index.
  void AppendMember(uint32_t object, uint32_t kid);

  // Position of the member with this key, or kNone.
  uint32_t FindMember(uint32_t object, std::string_view key) const {
    const Node& o = nodes[object];
    if (o.index != json_internal::kNone) {
      return IndexFind(indexes[o.index], object, key, json_internal::HashKey(key));
    }
    const uint32_t* members = kids.data() + o.off;
    for (uint32_t pos = 0; pos < o.len; ++pos) {
      if (KeyIs(members[pos], key)) return pos;
    }
    return json_internal::kNone;
  }
  bool KeyIs(uint32_t node, std::string_view key) const {
    const Node& n = nodes[node];
    return n.key_len == key.size() &&
           json_internal::SameBytes(bytes.data() + n.key_off, key.data(), key.size());
  }
  // Removes duplicate keys of a freshly parsed large object, the later value taking the earlier
  // one's place, and builds its hash index.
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
  // Indexes every member of the object anew (large objects only).
  void BuildIndex(uint32_t object);
  void IndexInsert(json_internal::HashIndex& index, uint32_t pos, uint32_t hash);
  uint32_t IndexFind(const json_internal::HashIndex& index, uint32_t object, std::string_view key,
                     uint32_t hash) const {
    for (uint32_t i = hash & index.mask;; i = (i + 1) & index.mask) {
      const uint32_t entry = slots[index.slots_off + 2 * i];
      if (entry == 0) return json_internal::kNone;
      if (slots[index.slots_off + 2 * i + 1] == hash && KeyIs(Kid(object, entry - 1), key)) {
        return entry - 1;
      }
    }
  }
};

namespace json_internal {

enum class Style {
  kDocument,  // the eight short escapes, members in insertion order
  kStore,     // the account-store flavour's escapes
};

// Compact JSON of node appended to out; no recursion.
void WriteValue(const JsonDocument::Impl& d, uint32_t node, Style style, std::string& out);
// A raw-mode string's text: short escapes resolved; \uXXXX kept as six characters, or decoded
// when decode_unicode.
std::string UnescapeRaw(std::string_view source, bool decode_unicode);
// Value of a number text; out-of-range texts give 0 or an infinity.
double RealValue(std::string_view text);
// Integer reading of a value (booleans, number texts, leading digits of strings), saturating.
int64_t Int64Of(const JsonDocument::Impl& d, uint32_t node);
// The readers of one scalar (kind, flags and text of a node), shared by the document and the field
// scan: Int64Of's reading, GetBool's, and what AppendText appends (nothing for null and
// containers; raw strings with their short escapes resolved).
int64_t ScalarInt64(Kind kind, std::string_view text);
bool ScalarBool(Kind kind, std::string_view text);
void AppendScalarText(Kind kind, uint8_t flags, std::string_view text, std::string& out);

// Runs body; an exception (allocation failure) becomes the fallback, as the document's public
// operations never throw.
template <typename Result, typename Body>
Result Guarded(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

}  // namespace json_internal
}  // namespace ruda::support
