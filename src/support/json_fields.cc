/*
 * Builds a trie of wanted paths, then reads a JSON text in one pass while walking that trie
 * alongside it, keeping only the values whose node has a slot. JsonFieldSet::Add turns each path
 * into nodes that have either key children, found through a 64-bit signature mask and
 * per-signature chains, or position children and at most one "[*]" child. ScanAs keeps a stack of
 * open containers, each with its trie node and "[*]" element, and records every value as it
 * completes: into values_ by slot, or into elements_ by slot and position when under "[*]". The
 * scan also tracks whether the text is compact and whether its keys are plainly escaped. Readers
 * look up a value by slot or by a binary search of the sorted elements_, then read it from text_,
 * which points into the caller's string and is valid only while that string is unchanged.
 */
#include "support/json_fields.h"

#include <algorithm>
#include <cstring>

#include "support/json.h"
#include "support/json_impl.h"
#include "support/json_scan.h"

namespace ruda::support {

using json_internal::Kind;

using json_internal::KeySignature;

// Orders by slot, then position; Find's lower_bound depends on elements_ being sorted this way
// when Scan returns.
bool JsonFields::ElementBefore(const Element& a, const Element& b) {
  return a.slot != b.slot ? a.slot < b.slot : a.element < b.element;
}

// ---- JsonFieldSet ----

int JsonFieldSet::Add(std::string_view path) {
  // Node 0 is the root; starred limits a path to one "[*]".
  int node = 0;
  bool starred = false;
  std::size_t pos = 0;
  // Each step: a key up to ".", "[" or the end, then any number of "[n]" / "[*]".
  while (pos <= path.size()) {
    std::size_t stop = path.find_first_of(".[]\\", pos);
    if (stop == std::string_view::npos) stop = path.size();
    // A "]" or backslash reached here lies outside any brackets, so the path is refused.
    if (stop < path.size() && (path[stop] == ']' || path[stop] == '\\')) return -1;
    const std::string_view key = path.substr(pos, stop - pos);
    // An empty key adds no step, so a path may begin with an index, as in "[0].id".
    if (!key.empty()) {
      // A node holds either key children or position children, never both, so matching never has
      // to choose.
      if (nodes_[node].star >= 0 || !nodes_[node].indexes.empty()) return -1;
      int child = -1;
      for (const auto& [name, id] : nodes_[node].keys) {
        if (name == key) child = id;
      }
      if (child < 0) {
        child = static_cast<int>(nodes_.size());
        nodes_.push_back(Node{});
        Node& parent = nodes_[node];
        // The new key is chained under its signature and its bit is set in key_bits; chain_head
        // gets its 64 heads only when the node receives its first key.
        const unsigned signature = KeySignature(key.data(), key.size());
        if (parent.chain_head.empty()) parent.chain_head.assign(64, -1);
        parent.chain_next.push_back(parent.chain_head[signature]);
        parent.chain_head[signature] = static_cast<int>(parent.keys.size());
        parent.keys.emplace_back(key, child);
        parent.key_bits |= std::uint64_t{1} << signature;
      }
      node = child;
    }
    pos = stop;
    while (pos < path.size() && path[pos] == '[') {
      const std::size_t close = path.find(']', pos);
      if (close == std::string_view::npos) return -1;
      const std::string_view index = path.substr(pos + 1, close - pos - 1);
      // A node that already has keys cannot also be indexed.
      if (!nodes_[node].keys.empty()) return -1;
      int child = -1;
      if (index == "*") {
        // A second "[*]" in one path is refused, and "[*]" and numeric positions exclude each
        // other at the same node.
        if (starred || !nodes_[node].indexes.empty()) return -1;
        starred = true;
        child = nodes_[node].star;
        if (child < 0) {
          child = static_cast<int>(nodes_.size());
          nodes_.push_back(Node{});
          nodes_[node].star = child;
        }
      } else {
        // Nine digits at most keep the value within uint32_t; "[12]" gives 1 * 10 + 2 = 12.
        if (index.empty() || index.size() > 9 || nodes_[node].star >= 0) return -1;
        std::uint32_t value = 0;
        for (char c : index) {
          if (c < '0' || c > '9') return -1;
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        for (const auto& [at, id] : nodes_[node].indexes) {
          if (at == value) child = id;
        }
        if (child < 0) {
          child = static_cast<int>(nodes_.size());
          nodes_.push_back(Node{});
          nodes_[node].indexes.emplace_back(value, child);
        }
      }
      node = child;
      pos = close + 1;
    }
    if (pos >= path.size()) break;
    // After a key and its indexes only the end or "." may follow, so "a[0]b" is refused.
    if (path[pos] != '.') return -1;
    ++pos;
  }
  // Adding the same path again returns its existing slot; paths_ grows only for new slots, so
  // slots run 0, 1, 2, ...
  if (nodes_[node].slot < 0) {
    nodes_[node].slot = static_cast<int>(paths_.size());
    paths_.emplace_back(path);
  }
  return nodes_[node].slot;
}

// signature must be KeySignature of key, since the chains were built with it; the bit test refuses
// most absent keys before any bytes are compared.
int JsonFieldSet::KeyChild(int node, std::string_view key, unsigned signature) const {
  const Node& n = nodes_[static_cast<std::size_t>(node)];
  if ((n.key_bits & (std::uint64_t{1} << signature)) == 0) return -1;
  for (int at = n.chain_head[signature]; at >= 0; at = n.chain_next[static_cast<std::size_t>(at)]) {
    const auto& [name, child] = n.keys[static_cast<std::size_t>(at)];
    if (name.size() == key.size() &&
        json_internal::SameBytes(name.data(), key.data(), key.size())) {
      return child;
    }
  }
  return -1;
}

int JsonFieldSet::IndexChild(int node, std::uint32_t index) const {
  const Node& n = nodes_[static_cast<std::size_t>(node)];
  // A "[*]" child answers every position.
  if (n.star >= 0) return n.star;
  for (const auto& [at, child] : n.indexes) {
    if (at == index) return child;
  }
  return -1;
}

// ---- JsonFields ----

void JsonFields::NextScan() {
  // A wrapped scan_ of 0 would match values never recorded, so every stamp is reset and numbering
  // restarts at 1.
  if (++scan_ == 0) {
    // The counter wrapped: no value may pass for this scan's.
    for (Value& value : values_) value.scan = 0;
    scan_ = 1;
  }
}

bool JsonFields::Fail() {
  // Bumping the scan number and clearing elements_ leaves no value from the failed text readable.
  compact_ = false;
  plain_keys_ = false;
  elements_.clear();
  NextScan();
  return false;
}

std::string_view JsonFields::EscapedKey(std::string_view source) {
  // key_ owns the decoded bytes, so the returned view lasts until the next escaped key.
  key_ = json_internal::UnescapeRaw(source, /*decode_unicode=*/true);
  // The document writes the key in its own escaped form; any other makes the text differ from it.
  std::string written;
  AppendJsonString(key_, written);
  if (written.size() != source.size() + 2 || written.compare(1, source.size(), source) != 0) {
    plain_keys_ = false;
  }
  return key_;
}

bool JsonFields::Scan(std::string& text, const JsonFieldSet& set, ScanInput input) {
  return input == ScanInput::kUtf8 ? ScanAs<ScanInput::kUtf8>(text, set)
                                   : ScanAs<ScanInput::kUnchecked>(text, set);
}

template <ScanInput kInput>
bool JsonFields::ScanAs(std::string& text, const JsonFieldSet& set) {
  using json_internal::kPadding;
  // A new scan number first, so that slots absent from this text read as missing.
  NextScan();
  // values_ is indexed by slot and only grows; stale entries are rejected by their scan stamp.
  if (values_.size() < static_cast<std::size_t>(set.size())) {
    values_.resize(static_cast<std::size_t>(set.size()));
  }
  elements_.clear();
  open_.clear();
  keys_.clear();
  compact_ = true;
  plain_keys_ = true;
  const std::size_t size = text.size();
  // The limit keeps every offset plus the padding within 32 bits.
  if (size > json_internal::kMaxBytes - kPadding) return Fail();
  // The zero padding the scanning steps rely on, taken off again before returning.
  text.append(kPadding, '\0');
  // The destructor restores the text's size on every return, Fail included.
  struct Unpad {
    std::string& text;
    std::size_t size;
    ~Unpad() { text.resize(size); }
  } unpad{text, size};

  char* const base = text.data();
  const char* const end = base + size;
  text_ = base;
  auto ws = [this](char* p) __attribute__((always_inline))->char* {
    char* const after = json_internal::SkipWs(p);
    if (after != p) compact_ = false;
    return after;
  };
  auto offset = [base](const char* p) { return static_cast<std::uint32_t>(p - base); };
  // Picks at compile time whether the string scan also checks UTF-8; it returns the byte after the
  // closing quote, or null.
  auto string = [end](char* p, std::uint32_t* length, std::uint8_t* flags)
                    __attribute__((always_inline))
                        ->char* {
    if constexpr (kInput == ScanInput::kUtf8) {
      return json_internal::ScanUtf8String(p, end, length, flags);
    } else {
      return json_internal::ScanString(p, end, /*decode=*/false, length, flags);
    }
  };

  // The set node of the value about to start (-1: nothing wanted there) and the "[*]" element it
  // lies in.
  int node = 0;
  // -1 means the value lies in no "[*]" element.
  std::int64_t element = -1;

  // Reads the key of the next member of the innermost (object) container; sets node and element
  // for its value.
  auto member = [&](char* p) __attribute__((always_inline))->char* {
    if (*p != '"') return nullptr;
    char* const start = p + 1;
    std::uint32_t len = 0;
    std::uint8_t flags = 0;
    p = string(start, &len, &flags);
    if (p == nullptr) return nullptr;
    std::string_view key(start, len);
    // Flags mark escapes; such a key is matched by its decoded form.
    if (flags != 0) key = EscapedKey(key);
    Open& top = open_.back();
    const unsigned signature = KeySignature(start, len);
    // The first kLinearMembers keys are checked for repeats as they arrive; bytes are compared
    // only when a signature repeats. Larger objects are checked once closed.
    if (top.count < json_internal::kLinearMembers) {
      const std::uint64_t bit = std::uint64_t{1} << signature;
      if ((top.seen & bit) != 0) {
        for (std::size_t i = top.keys_from; i < keys_.size(); ++i) {
          if (keys_[i].len == len && json_internal::SameBytes(base + keys_[i].off, start, len)) {
            compact_ = false;
            break;
          }
        }
      }
      top.seen |= bit;
    }
    keys_.push_back({offset(start), len});
    if (top.node >= 0) {
      node = set.KeyChild(top.node, key,
                          flags == 0 ? signature : KeySignature(key.data(), key.size()));
    } else {
      node = -1;
    }
    // For a path such as "o[1]", the second member of object o matches by position, whatever its
    // key.
    if (node < 0 && top.node >= 0 && set.nodes_[static_cast<std::size_t>(top.node)].keys.empty()) {
      // A path indexes this object: its members count as elements by position.
      node = set.IndexChild(top.node, top.count);
    }
    element = top.element;
    // Under "[*]" the member's position becomes the element, so the third member gives element 2.
    if (node >= 0 && top.node >= 0 && set.nodes_[static_cast<std::size_t>(top.node)].star == node) {
      element = top.count;
    }
    p = ws(p);
    if (*p != ':') return nullptr;
    return ws(p + 1);
  };
  // Sets node and element for the next element of the innermost (array) container.
  auto next_element = [&] {
    const Open& top = open_.back();
    node = top.node < 0 ? -1 : set.IndexChild(top.node, top.count);
    element = top.element;
    if (node >= 0 && set.nodes_[static_cast<std::size_t>(top.node)].star == node) {
      element = top.count;
    }
  };

  char* p = ws(base);
  for (;;) {
    // A value starts at p.
    Value value;
    value.scan = scan_;
    value.begin = offset(p);
    switch (*p) {
      case '{':
      case '[': {
        // Nesting beyond kJsonMaxDepth fails the scan.
        if (open_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) return Fail();
        const bool object = *p == '{';
        p = ws(p + 1);
        // An empty container completes at once with count 0.
        if (*p == (object ? '}' : ']')) {
          ++p;
          value.kind = static_cast<std::uint8_t>(object ? Kind::kObject : Kind::kArray);
          break;
        }
        // The container keeps the node and element it was reached with; its children are matched
        // against that node.
        open_.push_back(
            {node, value.begin, 0, static_cast<std::uint32_t>(keys_.size()), 0, element, object});
        if (object) {
          if ((p = member(p)) == nullptr) return Fail();
        } else {
          next_element();
        }
        // Restarts the outer loop at the container's first child.
        continue;
      }
      case '"': {
        std::uint32_t length = 0;
        std::uint8_t flags = 0;
        p = string(p + 1, &length, &flags);
        if (p == nullptr) return Fail();
        value.kind = static_cast<std::uint8_t>(Kind::kString);
        // Strings stay in source form; the flags note which escapes a reader must resolve.
        value.flags = static_cast<std::uint8_t>(json_internal::kFlagRaw | flags);
        break;
      }
      case 't':
        // The zero padding makes these fixed-length compares stay inside the buffer near the end.
        if (std::memcmp(p, "true", 4) != 0) return Fail();
        value.kind = static_cast<std::uint8_t>(Kind::kTrue);
        p += 4;
        break;
      case 'f':
        if (std::memcmp(p, "false", 5) != 0) return Fail();
        value.kind = static_cast<std::uint8_t>(Kind::kFalse);
        p += 5;
        break;
      case 'n':
        if (std::memcmp(p, "null", 4) != 0) return Fail();
        value.kind = static_cast<std::uint8_t>(Kind::kNull);
        p += 4;
        break;
      default: {
        bool real = false;
        // Every other byte must start a number; ScanNumber returns null otherwise.
        p = json_internal::ScanNumber(p, &real);
        if (p == nullptr) return Fail();
        value.kind = static_cast<std::uint8_t>(real ? Kind::kReal : Kind::kInteger);
        break;
      }
    }
    // The value is complete: record it, closing every container it completes.
    for (;;) {
      value.end = offset(p);
      // Record keeps the value only if this node owns a slot.
      if (node >= 0) Record(set, node, element, value);
      if (open_.empty()) {
        p = ws(p);
        // Trailing white space aside, the value must end the text exactly.
        if (p != end) return Fail();
        // Found by slot and position; a text with one "[*]" path and elements in order is
        // sorted already.
        if (!std::is_sorted(elements_.begin(), elements_.end(), ElementBefore)) {
          std::stable_sort(elements_.begin(), elements_.end(), ElementBefore);
        }
        return true;
      }
      Open& top = open_.back();
      // count is both the number of completed children and the position of the next one, used by
      // member and next_element.
      ++top.count;
      p = ws(p);
      if (*p == ',') {
        p = ws(p + 1);
        if (top.object) {
          if ((p = member(p)) == nullptr) return Fail();
        } else {
          next_element();
        }
        break;
      }
      if (*p != (top.object ? '}' : ']')) return Fail();
      ++p;
      // The names are compared in source form; sorting brings any repeated key next to its twin.
      if (top.object && top.count > json_internal::kLinearMembers && compact_) {
        // Large objects are checked for a repeated key once complete.
        std::vector<std::string_view> names;
        names.reserve(top.count);
        for (std::size_t i = top.keys_from; i < keys_.size(); ++i) {
          names.emplace_back(base + keys_[i].off, keys_[i].len);
        }
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) compact_ = false;
      }
      // The closed container becomes the completed value, with its own node and element restored,
      // and the loop goes on to record it and perhaps close its parent too.
      value = Value{};
      value.scan = scan_;
      value.kind = static_cast<std::uint8_t>(top.object ? Kind::kObject : Kind::kArray);
      value.begin = top.begin;
      value.count = top.count;
      node = top.node;
      element = top.element;
      keys_.resize(top.keys_from);
      open_.pop_back();
    }
  }
}

const JsonFields::Value* JsonFields::Find(int slot, int element) const {
  if (slot < 0) return nullptr;
  // Without an element the slot's value counts only if this scan stamped it.
  if (element < 0) {
    if (static_cast<std::size_t>(slot) >= values_.size()) return nullptr;
    const Value& value = values_[static_cast<std::size_t>(slot)];
    return value.scan == scan_ ? &value : nullptr;
  }
  const Element key{slot, static_cast<std::uint32_t>(element), Value{}};
  // Binary search for the exact slot and position; any other hit means the element is missing.
  const auto at = std::lower_bound(elements_.begin(), elements_.end(), key, ElementBefore);
  if (at == elements_.end() || at->slot != slot ||
      at->element != static_cast<std::uint32_t>(element)) {
    return nullptr;
  }
  return &at->value;
}

std::string JsonFields::GetText(int slot, int element) const {
  std::string out;
  AppendText(slot, out, element);
  return out;
}

std::string_view JsonFields::ScalarSource(const Value& value) const {
  const std::string_view text(text_ + value.begin, value.end - value.begin);
  // Strings lose their quotes; other scalars and containers keep their whole text.
  return static_cast<Kind>(value.kind) == Kind::kString ? text.substr(1, text.size() - 2) : text;
}

void JsonFields::AppendText(int slot, std::string& out, int element) const {
  const Value* value = Find(slot, element);
  if (value == nullptr) return;
  json_internal::AppendScalarText(static_cast<Kind>(value->kind), value->flags,
                                  ScalarSource(*value), out);
}

std::int32_t JsonFields::GetInt(int slot, int element) const {
  const Value* value = Find(slot, element);
  // A missing value reads as 0.
  if (value == nullptr) return 0;
  return static_cast<std::int32_t>(
      json_internal::ScalarInt64(static_cast<Kind>(value->kind), ScalarSource(*value)));
}

bool JsonFields::GetBool(int slot, int element) const {
  const Value* value = Find(slot, element);
  if (value == nullptr) return false;
  // Unlike the other readers, this passes the whole text, quotes included for strings.
  return json_internal::ScalarBool(
      static_cast<Kind>(value->kind),
      std::string_view(text_ + value->begin, value->end - value->begin));
}

int JsonFields::Count(int slot, int element) const {
  const Value* value = Find(slot, element);
  // Only containers have a nonzero count; missing values and scalars give 0.
  return value == nullptr ? 0 : static_cast<int>(value->count);
}

std::string_view JsonFields::Json(int slot, int element) const {
  const Value* value = Find(slot, element);
  if (value == nullptr) return {};
  // The view points into the scanned text and is valid only while that text is unchanged.
  return std::string_view(text_ + value->begin, value->end - value->begin);
}

}  // namespace ruda::support
