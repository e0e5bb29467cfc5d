// The JSON parser: one pass over the text, an explicit stack of open containers (so nesting costs
// no machine stack), strings decoded in place or kept in source form, numbers as source text.
// Strict RFC 8259: no trailing commas, no leading zeros, no control characters or invalid UTF-8
// in strings, only the JSON escapes, nothing after the value but white space.

#include <cstring>

#include "support/json_impl.h"
#include "support/json_scan.h"

namespace ruda::support {

using json_internal::Kind;
using json_internal::kNone;

namespace json_internal {

// ScanString from p, inside the string whose content starts at start.
__attribute__((noinline)) char* ScanStringRest(char* start, char* p, const char* end, bool decode,
                                               uint32_t* length, uint8_t* flags) {
  // Nothing to rewrite until the first escape.
  for (;;) {
    p = FindSpecial(p);
    if (p >= end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      *length = static_cast<uint32_t>(p - start);
      return p + 1;
    }
    if (c == '\\') break;
    if (c < 0x20) return nullptr;
    // Non-ASCII text comes in runs; validate the run before looking for specials again.
    do {
      const size_t n = Utf8SequenceLength(p, end);
      if (n == 0) return nullptr;
      p += n;
    } while (static_cast<unsigned char>(*p) >= 0x80);
  }
  if (!decode) {
    *flags |= kFlagEscaped;
    for (;;) {
      p = FindSpecial(p);
      if (p >= end) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *length = static_cast<uint32_t>(p - start);
        return p + 1;
      }
      size_t n;
      if (c == '\\') {
        n = EscapeLength(p);
        if (n == 2) *flags |= kFlagShortEscape;
      } else if (c < 0x20) {
        return nullptr;
      } else {
        n = Utf8SequenceLength(p, end);
      }
      if (n == 0) return nullptr;
      p += n;
    }
  }
  char* w = p;
  for (;;) {
    char* q = FindSpecial(p);
    if (q >= end) return nullptr;
    if (q != p) {
      if (w != p) std::memmove(w, p, static_cast<size_t>(q - p));
      w += q - p;
      p = q;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      *length = static_cast<uint32_t>(w - start);
      return p + 1;
    }
    if (c == '\\') {
      const size_t n = EscapeLength(p);
      if (n == 0) return nullptr;
      if (n == 2) {
        *w++ = ShortEscapeValue(p[1]);
        p += 2;
      } else {
        p += DecodeUnicodeEscape(p, end, &w);
      }
      continue;
    }
    if (c < 0x20) return nullptr;
    const size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return nullptr;
    std::memmove(w, p, n);
    w += n;
    p += n;
  }
}

size_t DecodeUnicodeEscape(const char* p, const char* end, char** w) {
  uint32_t cp = 0;
  Hex4(p + 2, &cp);
  size_t used = 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    uint32_t low = 0;
    if (end - p >= 12 && p[6] == '\\' && p[7] == 'u' && Hex4(p + 8, &low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      used = 12;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  char* out = *w;
  if (cp == 0) {
    // U+0000 gives no character.
  } else if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  *w = out;
  return used;
}

}  // namespace json_internal

uint32_t JsonDocument::Impl::ParseRange(uint32_t begin, uint32_t end_off, ParseMode mode) {
  using json_internal::ScanNumber;
  using json_internal::ScanString;

  char* const base = bytes.data();
  const char* const end = base + end_off;
  const bool raw = mode == ParseMode::kRaw;
  pending.clear();
  open.clear();
  spaced = false;
  auto skip_ws = [this](char* p) __attribute__((always_inline))->char* {
    char* const after = json_internal::SkipWs(p);
    if (after != p) spaced = true;
    return after;
  };
  uint32_t key_off = 0;
  uint32_t key_len = 0;

  // Whether the innermost open container is an object, whose members get the last key read.
  bool in_object = false;
  // Key of the next member: set when the value opens, since inner keys overwrite key_off.
  auto make = [&](Kind kind) __attribute__((always_inline)) {
    const uint32_t node = NewNode(kind);
    if (in_object) {
      nodes[node].key_off = key_off;
      nodes[node].key_len = key_len;
    }
    return node;
  };
  // Reads the key of the next member of the innermost (object) container, noting an earlier
  // member of the same key; large objects are left to DedupeMembers when they close.
  auto parse_key = [&](char* p) __attribute__((always_inline))->char* {
    if (*p != '"') return nullptr;
    char* const start = p + 1;
    uint8_t unused = 0;
    p = ScanString(start, end, /*decode=*/true, &key_len, &unused);
    if (p == nullptr) return nullptr;
    key_off = static_cast<uint32_t>(start - base);
    json_internal::OpenContainer& top = open.back();
    const uint32_t first = nodes[top.node].cap;
    const auto count = static_cast<uint32_t>(pending.size() - first);
    top.duplicate = kNone;
    if (count < json_internal::kLinearMembers) {
      const uint64_t bit = uint64_t{1} << json_internal::KeySignature(start, key_len);
      if ((top.seen & bit) != 0) {
        const std::string_view key(start, key_len);
        for (uint32_t i = 0; i < count; ++i) {
          if (KeyIs(pending[first + i], key)) {
            top.duplicate = i;
            break;
          }
        }
      }
      top.seen |= bit;
    }
    p = skip_ws(p);
    if (*p != ':') return nullptr;
    return skip_ws(p + 1);
  };

  char* p = skip_ws(base + begin);
  for (;;) {
    // A value starts at p.
    uint32_t node;
    switch (*p) {
      case '{':
      case '[': {
        if (open.size() >= static_cast<size_t>(kJsonMaxDepth)) return kNone;
        const bool object = *p == '{';
        node = make(object ? Kind::kObject : Kind::kArray);
        p = skip_ws(p + 1);
        if (*p == (object ? '}' : ']')) {
          ++p;
          nodes[node].off = static_cast<uint32_t>(kids.size());
          break;
        }
        // While open, cap holds where the container's children start in pending.
        nodes[node].cap = static_cast<uint32_t>(pending.size());
        open.push_back({node, kNone, 0});
        in_object = object;
        if (object && (p = parse_key(p)) == nullptr) return kNone;
        continue;
      }
      case '"': {
        char* const start = p + 1;
        uint32_t length = 0;
        uint8_t flags = 0;
        p = ScanString(start, end, !raw, &length, &flags);
        if (p == nullptr) return kNone;
        node = make(Kind::kString);
        Node& n = nodes[node];
        n.off = static_cast<uint32_t>(start - base);
        n.len = length;
        if (raw) n.flags = json_internal::kFlagRaw | flags;
        break;
      }
      case 't':
        if (std::memcmp(p, "true", 4) != 0) return kNone;
        node = make(Kind::kTrue);
        p += 4;
        break;
      case 'f':
        if (std::memcmp(p, "false", 5) != 0) return kNone;
        node = make(Kind::kFalse);
        p += 5;
        break;
      case 'n':
        if (std::memcmp(p, "null", 4) != 0) return kNone;
        node = make(Kind::kNull);
        p += 4;
        break;
      default: {
        bool real = false;
        char* const after = ScanNumber(p, &real);
        if (after == nullptr) return kNone;
        node = make(real ? Kind::kReal : Kind::kInteger);
        nodes[node].off = static_cast<uint32_t>(p - base);
        nodes[node].len = static_cast<uint32_t>(after - p);
        p = after;
        break;
      }
    }
    // The value is complete: attach it, closing every container it completes.
    for (;;) {
      if (open.empty()) {
        p = skip_ws(p);
        return p == end ? node : kNone;
      }
      const uint32_t parent = open.back().node;
      const bool object = in_object;
      if (object && open.back().duplicate != kNone) {
        // A repeated key: the later value takes the earlier one's place.
        pending[nodes[parent].cap + open.back().duplicate] = node;
        spaced = true;  // the text holds a member the document does not
      } else {
        pending.push_back(node);
      }
      p = skip_ws(p);
      if (*p == ',') {
        p = skip_ws(p + 1);
        if (object && (p = parse_key(p)) == nullptr) return kNone;
        break;
      }
      if (*p != (object ? '}' : ']')) return kNone;
      ++p;
      Node& n = nodes[parent];
      const uint32_t first = n.cap;
      const auto count = static_cast<uint32_t>(pending.size() - first);
      n.off = static_cast<uint32_t>(kids.size());
      n.len = count;
      n.cap = count;
      kids.Append(pending.data() + first, count);
      pending.resize(first);
      if (object && count > json_internal::kLinearMembers) DedupeMembers(parent);
      open.pop_back();
      in_object = !open.empty() && nodes[open.back().node].kind == Kind::kObject;
      node = parent;
    }
  }
}

uint32_t JsonDocument::Impl::ParseAppended(std::string_view text, ParseMode mode) {
  if (text.size() > json_internal::kMaxBytes - bytes.size()) return kNone;
  const size_t bytes_size = bytes.size();
  const size_t nodes_size = nodes.size();
  const size_t kids_size = kids.size();
  const size_t indexes_size = indexes.size();
  const size_t slots_size = slots.size();
  bytes.append(text);
  bytes.append(json_internal::kPadding, '\0');
  const uint32_t value = ParseRange(static_cast<uint32_t>(bytes_size),
                                    static_cast<uint32_t>(bytes_size + text.size()), mode);
  spaced = true;  // the document is no longer the text of the last Parse
  if (value == kNone) {
    bytes.resize(bytes_size);
    nodes.resize(nodes_size);
    kids.resize(kids_size);
    indexes.resize(indexes_size);
    slots.resize(slots_size);
  }
  return value;
}

}  // namespace ruda::support
