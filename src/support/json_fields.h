#pragma once

// Chosen values of a JSON text, read in one pass without building a document: for a receive path
// that reads the same few members of every message. The scan checks the whole text as strictly as
// JsonDocument::Parse does and records only the values whose paths are in a JsonFieldSet; reading
// them costs an array access. Strings keep their source form, as in ParseMode::kRaw.
//
// The values read are those a raw-mode document of the text would give only when the scan reports
// the text canonical (see canonical()); otherwise the caller parses the text as a document and
// scans what Serialize() writes, which always is canonical.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

// The paths a scan records, fixed once built. Paths are keys joined by "." with "[n]" for the
// element (or member) at a position, and at most one "[*]" for every element of an array (or
// member of an object); keys hold no backslash, "[" or "]".
class JsonFieldSet {
 public:
  // The slot of path, added when new; -1 for a path outside the grammar above.
  int Add(std::string_view path);
  int size() const { return static_cast<int>(paths_.size()); }

 private:
  friend class JsonFields;
  struct Node {
    int slot = -1;  // the value here is recorded in this slot
    int star = -1;  // child node for every element
    // Key children: a signature bit per key first, so that most keys are refused at once, then
    // the chain of keys with that signature.
    std::uint64_t key_bits = 0;
    std::vector<std::pair<std::string, int>> keys;
    std::vector<int> chain_head;  // by signature: first entry in keys, or -1
    std::vector<int> chain_next;  // by entry in keys
    std::vector<std::pair<std::uint32_t, int>> indexes;
  };
  // Node of the child, or -1.
  int KeyChild(int node, std::string_view key, unsigned signature) const;
  int IndexChild(int node, std::uint32_t index) const;

  std::vector<Node> nodes_{Node{}};  // [0] is the root
  std::vector<std::string> paths_;   // by slot
};

// What is known of a text before its scan.
enum class ScanInput {
  kUnchecked,  // anything: the scan checks its UTF-8 too
  kUtf8,       // already checked to be valid UTF-8 (a WebSocket text message): not again
};

class JsonFields {
 public:
  // Scans text (left as it was, but its capacity may grow: pointers and views into it taken
  // before the call are stale) and records the set's values, which point into text until it
  // changes. False when the text is not JSON as Parse reads it (invalid UTF-8 included, unless
  // the input is said to be UTF-8 already).
  bool Scan(std::string& text, const JsonFieldSet& set, ScanInput input = ScanInput::kUnchecked);

  // After a successful scan: the text has no white space outside its strings, no repeated key
  // (JsonDocument::ParsedTextWasCompact) and its keys are escaped as the document writes them, so
  // it is what Serialize() writes for it and every value below reads as in the document.
  bool compact() const { return compact_; }
  bool canonical() const { return compact_ && plain_keys_; }

  // Readers by the document's rules (GetText, AppendText, GetInt, GetBool, Count) for a slot of
  // the set; a slot under "[*]" names an element by its position. Missing values read as "", 0
  // or false.
  std::string GetText(int slot, int element = -1) const;
  void AppendText(int slot, std::string& out, int element = -1) const;
  std::int32_t GetInt(int slot, int element = -1) const;
  bool GetBool(int slot, int element = -1) const;
  int Count(int slot, int element = -1) const;
  // The value's own text ("" when missing): what Serialize(path) writes for a canonical text.
  std::string_view Json(int slot, int element = -1) const;

 private:
  struct Value {
    std::uint32_t scan = 0;  // the scan that recorded it
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::uint32_t begin = 0;  // the whole value (strings with their quotes)
    std::uint32_t end = 0;
    std::uint32_t count = 0;  // containers: children
  };
  struct Element {
    int slot;
    std::uint32_t element;
    Value value;
  };
  struct Open {
    int node;  // set node of the container, -1 when nothing below is wanted
    std::uint32_t begin;
    std::uint32_t count;
    std::uint32_t keys_from;  // this object's keys in keys_
    std::uint64_t seen;       // signatures of this object's keys
    std::int64_t element;     // the "[*]" element the container lies in, -1 for none
    bool object;
  };
  struct Key {
    std::uint32_t off;
    std::uint32_t len;
  };

  template <ScanInput kInput>
  bool ScanAs(std::string& text, const JsonFieldSet& set);
  static bool ElementBefore(const Element& a, const Element& b);
  const Value* Find(int slot, int element) const;
  // A scalar's text as the document keeps it: a string's content without its quotes.
  std::string_view ScalarSource(const Value& value) const;
  // The decoded form of a key written with escapes (valid until the next call); notes a key not
  // written as the document writes it.
  std::string_view EscapedKey(std::string_view source);
  __attribute__((always_inline)) void Record(const JsonFieldSet& set, int node,
                                             std::int64_t element, const Value& value) {
    const int slot = set.nodes_[static_cast<std::size_t>(node)].slot;
    if (slot < 0) return;
    if (element < 0) {
      values_[static_cast<std::size_t>(slot)] = value;
    } else {
      elements_.push_back({slot, static_cast<std::uint32_t>(element), value});
    }
  }
  // Starts a new scan number, so that no value recorded before reads as this scan's.
  void NextScan();
  bool Fail();

  const char* text_ = nullptr;
  std::uint32_t scan_ = 0;
  bool compact_ = false;
  bool plain_keys_ = false;
  std::vector<Value> values_;  // by slot
  std::vector<Element> elements_;
  std::vector<Open> open_;
  std::vector<Key> keys_;
  std::string key_;
};

}  // namespace ruda::support
