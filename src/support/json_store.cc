// The account-store flavour: script-like member expressions over the same storage, JavaScript-like
// texts of values, and the store's own escaping.

#include <charconv>
#include <cmath>
#include <vector>

#include "support/json.h"
#include "support/json_impl.h"

namespace ruda::support {

using json_internal::Guarded;
using json_internal::Kind;
using json_internal::kNone;

namespace {

// Larger indexes can name no element.
constexpr uint32_t kMaxStoreIndex = 0x7FFFFFFF;

// One step of a store path: an array index when is_index is set, otherwise a member name in key,
// which views the caller's path text.
struct StoreSegment {
  bool is_index = false;
  uint32_t index = 0;
  std::string_view key;
};

// ("[" digits "]" | name) ("." name | "[" digits "]")*, the empty path being the root. False for
// anything else, as evaluating a malformed expression would fail.
bool SplitStorePath(std::string_view path, std::vector<StoreSegment>* segments) {
  // Each pass consumes one segment. For example, "a.b[2]" gives name a, name b and index 2, and
  // "[0].x" gives index 0 and name x. An empty path gives no segments, meaning the root.
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '[') {
      const size_t close = path.find(']', i + 1);
      // A missing "]" or empty brackets, as in "a[]", refuse the path.
      if (close == std::string_view::npos || close == i + 1) return false;
      uint32_t value = 0;
      for (size_t k = i + 1; k < close; ++k) {
        if (path[k] < '0' || path[k] > '9') return false;
        // The check runs before multiplying, so the value stays within 32 bits. Any value above
        // (0x7FFFFFFF - 9) / 10 = 214748363 before a digit is refused, which makes 2147483639 the
        // largest index accepted; "[2147483647]" fails at its last digit.
        if (value > (kMaxStoreIndex - 9) / 10) return false;
        value = value * 10 + static_cast<uint32_t>(path[k] - '0');
      }
      segments->push_back({true, value, {}});
      i = close + 1;
      continue;
    }
    // A name after the first segment needs its dot, so "a[0]b", "[0]x" and "a]b" are refused,
    // while "a[0]" and "a[0].b" pass.
    if (i > 0) {
      if (path[i] != '.') return false;
      ++i;
    }
    size_t end = i;
    while (end < path.size() && path[end] != '.' && path[end] != '[' && path[end] != ']') ++end;
    // An empty name refuses "a..b", "a." and a path starting with a dot.
    if (end == i) return false;
    segments->push_back({false, 0, path.substr(i, end - i)});
    i = end;
  }
  return true;
}

// Follows segments [0, count): names only on objects, indexes only on arrays.
uint32_t Walk(JsonDocument::Impl& d, const std::vector<StoreSegment>& segments, size_t count) {
  // The walk stops as soon as a step finds nothing. An index must lie below the array's length,
  // and a name must be found by FindMember, which returns the member's position among the kids.
  uint32_t cur = d.root;
  for (size_t i = 0; i < count && cur != kNone; ++i) {
    const StoreSegment& s = segments[i];
    const json_internal::Node& n = d.nodes[cur];
    if (s.is_index) {
      cur = n.kind == Kind::kArray && s.index < n.len ? d.Kid(cur, s.index) : kNone;
    } else if (n.kind == Kind::kObject) {
      const uint32_t pos = d.FindMember(cur, s.key);
      cur = pos == kNone ? kNone : d.Kid(cur, pos);
    } else {
      cur = kNone;
    }
  }
  return cur;
}

// A missing root or a malformed path gives kNone; an empty path gives the root.
uint32_t FindStorePath(JsonDocument::Impl& d, std::string_view path) {
  std::vector<StoreSegment> segments;
  if (d.root == kNone || !SplitStorePath(path, &segments)) return kNone;
  return Walk(d, segments, segments.size());
}

// The node an assignment to path writes: every step but the last must exist; the last member
// is appended (null) when absent, the last element padded to with nulls. kNone when the
// assignment cannot be made.
uint32_t AssignTarget(JsonDocument::Impl& d, std::string_view path) {
  std::vector<StoreSegment> segments;
  if (d.root == kNone || !SplitStorePath(path, &segments)) return kNone;
  // An empty path targets the root itself.
  if (segments.empty()) return d.root;
  const uint32_t parent = Walk(d, segments, segments.size() - 1);
  if (parent == kNone) return kNone;
  const StoreSegment& last = segments.back();
  if (last.is_index) {
    if (d.nodes[parent].kind != Kind::kArray) return kNone;
    // The index may pass the current length by at most kMaxPadding; an index below the length
    // reuses the existing element.
    if (last.index > d.nodes[parent].len + json_internal::kMaxPadding) return kNone;
    while (d.nodes[parent].len <= last.index) d.AppendKid(parent, d.NewNode(Kind::kNull));
    return d.Kid(parent, last.index);
  }
  if (d.nodes[parent].kind != Kind::kObject) return kNone;
  const uint32_t pos = d.FindMember(parent, last.key);
  if (pos != kNone) return d.Kid(parent, pos);
  // The key is copied into the document's bytes, since last.key views the caller's path, which
  // need not outlive this call.
  const uint32_t key_off = d.AppendBytes(last.key);
  const uint32_t member = d.NewNode(Kind::kNull);
  d.nodes[member].key_off = key_off;
  d.nodes[member].key_len = static_cast<uint32_t>(last.key.size());
  // The new member starts as null; callers then overwrite it with the assigned value.
  d.AppendMember(parent, member);
  return member;
}

// A number as script would print it: integral values without a decimal point.
std::string RealText(double value) {
  // NaN and the infinities take script spellings; 0 and -0 both print as "0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  char buffer[512];
  std::to_chars_result result;
  // An integral value under 1e21 prints in fixed form with no fraction, so 1e20 prints its 21
  // digits. Others use the shortest round-trip form, giving "1.5" for 1.5 and "1e+21" for 1e21.
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  return std::string(buffer, static_cast<size_t>(result.ptr - buffer));
}

}  // namespace

StoreDocument::StoreDocument() { doc_.Reset(); }
StoreDocument::~StoreDocument() = default;
StoreDocument::StoreDocument(StoreDocument&&) noexcept = default;
StoreDocument& StoreDocument::operator=(StoreDocument&&) noexcept = default;

// A top-level null is treated like a parse failure: both paths end in Reset and return false.
bool StoreDocument::Parse(std::string_view text) {
  if (doc_.Parse(text, ParseMode::kDecode) &&
      doc_.impl_->nodes[doc_.impl_->root].kind != Kind::kNull) {
    return true;
  }
  doc_.Reset();
  return false;
}

std::string StoreDocument::GetText(std::string_view path) const {
  return Guarded(std::string(), [&] {
    if (!doc_.HasRoot()) return std::string();
    JsonDocument::Impl& d = *doc_.impl_;
    const uint32_t node = FindStorePath(d, path);
    if (node == kNone) return std::string();
    const json_internal::Node& n = d.nodes[node];
    const std::string_view text = d.Text(n.off, n.len);
    switch (n.kind) {
      case Kind::kString:
        return std::string(text);
      case Kind::kInteger:
        // Integer "-0" reads as "0", matching RealText for zero.
        return text == "-0" ? std::string("0") : std::string(text);
      case Kind::kReal:
        // A real is read from its source text and printed again, so "2.50" gives "2.5" and "3.0"
        // gives "3".
        return RealText(json_internal::RealValue(text));
      case Kind::kTrue:
        return std::string("true");
      case Kind::kFalse:
        return std::string("false");
      // Null, objects and arrays give the empty string, the same as a missing path.
      default:
        return std::string();
    }
  });
}

bool StoreDocument::SetText(std::string_view path, std::string_view text) {
  return Guarded(false, [&] {
    // An empty path is refused, so SetText never turns the root into a string.
    if (path.empty() || !doc_.HasRoot()) return false;
    JsonDocument::Impl& d = *doc_.impl_;
    const uint32_t node = AssignTarget(d, path);
    if (node == kNone) return false;
    // The text is stored as given, with no escaping, as the node's content.
    const uint32_t off = d.AppendBytes(text);
    d.Become(node, Kind::kString);
    d.nodes[node].off = off;
    d.nodes[node].len = static_cast<uint32_t>(text.size());
    return true;
  });
}

bool StoreDocument::Push(std::string_view path, std::string_view json) {
  return Guarded(false, [&] {
    if (!doc_.HasRoot()) return false;
    JsonDocument::Impl& d = *doc_.impl_;
    // The JSON is parsed before AssignTarget runs, so bad JSON fails without adding members or
    // padding nulls to the document.
    const uint32_t value = d.ParseAppended(json, ParseMode::kDecode);
    if (value == kNone) return false;
    const uint32_t node = AssignTarget(d, path);
    if (node == kNone) return false;
    // Any target that is not an array is turned into one, and the value is appended as its last
    // element.
    if (d.nodes[node].kind != Kind::kArray) d.Become(node, Kind::kArray);
    d.AppendKid(node, value);
    return true;
  });
}

int StoreDocument::Count(std::string_view path) const {
  return Guarded(0, [&] {
    if (!doc_.HasRoot()) return 0;
    JsonDocument::Impl& d = *doc_.impl_;
    const uint32_t node = FindStorePath(d, path);
    // Missing paths, objects and scalars all count 0.
    return node != kNone && d.nodes[node].kind == Kind::kArray ? static_cast<int>(d.nodes[node].len)
                                                               : 0;
  });
}

StoreDocument::Shape StoreDocument::ShapeAt(std::string_view path) const {
  return Guarded(Shape::kMissing, [&] {
    if (!doc_.HasRoot()) return Shape::kMissing;
    JsonDocument::Impl& d = *doc_.impl_;
    const uint32_t node = FindStorePath(d, path);
    if (node == kNone) return Shape::kMissing;
    switch (d.nodes[node].kind) {
      case Kind::kObject:
        return Shape::kObject;
      case Kind::kArray:
        return Shape::kArray;
      default:
        return Shape::kOther;
    }
  });
}

std::string StoreDocument::ElementJson(std::string_view path, int index) const {
  return Guarded(std::string(), [&] {
    std::string out;
    if (!doc_.HasRoot()) return out;
    JsonDocument::Impl& d = *doc_.impl_;
    const uint32_t node = FindStorePath(d, path);
    // A negative index is refused before the cast to unsigned.
    if (node == kNone || d.nodes[node].kind != Kind::kArray || index < 0 ||
        static_cast<uint32_t>(index) >= d.nodes[node].len) {
      return out;
    }
    json_internal::WriteValue(d, d.Kid(node, static_cast<uint32_t>(index)),
                              json_internal::Style::kStore, out);
    return out;
  });
}

std::string StoreDocument::Serialize() const {
  return Guarded(std::string(), [&] {
    std::string out;
    if (!doc_.HasRoot()) return out;
    json_internal::WriteValue(*doc_.impl_, doc_.impl_->root, json_internal::Style::kStore, out);
    return out;
  });
}

}  // namespace ruda::support
