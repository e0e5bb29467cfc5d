/*
 * Implements JsonDocument over an Impl that keeps the whole document in flat arrays. bytes holds
 * the parsed text and every text appended later, nodes holds one record per value, kids holds each
 * container's child ids as a slice, and indexes plus slots hold hash tables for large objects.
 * Readers walk a path with FindPath and writers with ResolvePath, which creates members and pads
 * arrays; a write appends new text and repoints nodes instead of editing bytes in place, so
 * replaced text stays behind unreferenced. WriteValue and AppendDecodedJson emit text through Sink
 * and AppendQuoted in one of two escape styles. Each public method runs its body through Guarded
 * with a fallback result.
 */
#include "support/json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "support/json_impl.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ruda::support {

using json_internal::Guarded;
using json_internal::HashIndex;
using json_internal::Kind;
using json_internal::kNone;

namespace json_internal {
namespace {

// Computed once by the static initialiser; random_device bits are folded in only when constructing
// and reading it does not throw.
uint64_t HashSeed() {
  // Seeded per process so that a hostile frame cannot be built to collide.
  static const uint64_t seed = [] {
    uint64_t s = reinterpret_cast<uintptr_t>(&HashSeed);
    try {
      std::random_device device;
      s ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // The address above still varies with ASLR.
    }
    return s;
  }();
  return seed;
}

inline uint64_t Mix(uint64_t a, uint64_t b) {
  // Folds the full 128-bit product of a and b by XOR of its two halves.
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// One segment of a JSON path.
struct Segment {
  bool is_index = false;
  int64_t index = 0;
  // May point into the path or into the reader's scratch_, so it is valid only until the next call
  // to Next.
  std::string_view key;
};

// Cuts a path into segments: "." ends a key, "[n]" is an index, backslash escapes ".", "[", "]"
// and itself, empty keys are skipped.
class PathReader {
 public:
  explicit PathReader(std::string_view path) : path_(path) {}

  // Yields segments left to right: "a.b[2].c" gives key "a", key "b", index 2, key "c". Runs of
  // dots are skipped, so "a..b" and a leading "." add no empty key. No dot is needed after "]":
  // "a[0]b" gives "a", 0, "b". An unclosed "[" takes the rest of the path as its index text.
  __attribute__((always_inline)) bool Next(Segment* segment) {
    while (pos_ < path_.size()) {
      const char c = path_[pos_];
      if (c == '.') {
        ++pos_;
        continue;
      }
      if (c == '[') {
        const size_t close = path_.find(']', pos_ + 1);
        const size_t stop = close == std::string_view::npos ? path_.size() : close;
        segment->is_index = true;
        segment->index = IndexValue(path_.substr(pos_ + 1, stop - pos_ - 1));
        pos_ = close == std::string_view::npos ? path_.size() : close + 1;
        return true;
      }
      const size_t start = pos_;
      bool escaped = false;
      size_t i = pos_;
      for (;;) {
        while (i < path_.size() && !kKeyStop[static_cast<unsigned char>(path_[i])]) ++i;
        // A backslash before an escapable character consumes both characters. Before anything
        // else, or at the very end, the backslash is kept as an ordinary key character: "a\x" is
        // the key "a\x".
        if (i == path_.size() || path_[i] != '\\') break;
        if (i + 1 < path_.size() && IsEscapable(path_[i + 1])) {
          escaped = true;
          i += 2;
        } else {
          ++i;
        }
      }
      pos_ = i;
      segment->is_index = false;
      segment->key = path_.substr(start, i - start);
      // Only an escaped key is copied, into scratch_, with each escaping backslash dropped: "a\.b"
      // becomes "a.b".
      if (escaped) {
        scratch_.clear();
        for (size_t k = start; k < i; ++k) {
          if (path_[k] == '\\' && k + 1 < i && IsEscapable(path_[k + 1])) ++k;
          scratch_ += path_[k];
        }
        segment->key = scratch_;
      }
      return true;
    }
    return false;
  }

 private:
  static bool IsEscapable(char c) { return c == '.' || c == '[' || c == ']' || c == '\\'; }

  // Characters that end a run of plain key characters.
  static constexpr std::array<bool, 256> kKeyStop = [] {
    std::array<bool, 256> table{};
    table['.'] = true;
    table['['] = true;
    table['\\'] = true;
    return table;
  }();

  // "" is -1 (append); text not starting with a digit or "-" is 0; the value saturates.
  static int64_t IndexValue(std::string_view text) {
    // Examples: "" gives -1, "7x" gives 7 (digits stop at the first non-digit), "x" gives 0, "-3"
    // gives -3 and "-" gives 0. FindPath finds nothing for a negative index; ResolvePath treats it
    // as append.
    if (text.empty()) return -1;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) {
      i = 1;
    } else if (text[0] < '0' || text[0] > '9') {
      return 0;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Clamping at every step keeps value*10+9 far below the int64 limit; any longer digit run
      // yields 2^40.
      value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    return negative ? -value : value;
  }

  std::string_view path_;
  size_t pos_ = 0;
  std::string scratch_;
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Serialisation output written through a pointer: the string is grown ahead in large steps and
// cut to length by Finish, so a token costs one bounds check and one copy.
class Sink {
 public:
  Sink(std::string& out, size_t expected) : out_(out), pos_(out.size()) {
    // Writing starts at out's current size, after what the caller already holds. The string is
    // pre-grown with zero filler past pos_, so Finish must run before out is used.
    out_.resize(pos_ + expected + 64);
  }
  void Finish() { out_.resize(pos_); }

  void Put(char c) { *Claim(1) = c; }
  void Put(std::string_view text) {
    if (!text.empty()) std::memcpy(Claim(text.size()), text.data(), text.size());
  }
  char* Claim(size_t n) {
    // The returned pointer is valid only until the next Claim or Put, because Grow may reallocate
    // the string.
    if (pos_ + n > out_.size()) Grow(pos_ + n);
    char* at = out_.data() + pos_;
    pos_ += n;
    return at;
  }

 private:
  __attribute__((noinline)) void Grow(size_t needed) {
    // Doubling keeps the total cost of repeated growth linear.
    out_.resize(std::max(needed, out_.size() * 2));
  }

  std::string& out_;
  size_t pos_;
};

void AppendUnicodeEscape(uint32_t unit, Sink& out) {
  char* at = out.Claim(6);
  at[0] = '\\';
  at[1] = 'u';
  at[2] = kHexDigits[(unit >> 12) & 0xF];
  at[3] = kHexDigits[(unit >> 8) & 0xF];
  at[4] = kHexDigits[(unit >> 4) & 0xF];
  at[5] = kHexDigits[unit & 0xF];
}

// Short-escape letter of an ASCII character in the document style; 'u' for the other control
// characters (written as \u00xx so that the output stays JSON), 0 for none.
constexpr std::array<char, 128> kDocumentEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// kDocumentEscapes as a flag over every byte value, for the scan loop.
constexpr std::array<bool, 256> kDocumentSpecial = [] {
  std::array<bool, 256> table{};
  // Bytes 0x80 and up stay false: the document style never escapes non-ASCII.
  for (int c = 0; c < 128; ++c) table[c] = kDocumentEscapes[c] != 0;
  return table;
}();

// The store style: no solidus escape, DEL as \u007f.
constexpr std::array<char, 128> kStoreEscapes = [] {
  std::array<char, 128> table = kDocumentEscapes;
  table['/'] = 0;
  table[0x7F] = 'u';
  return table;
}();

// Length of the longest prefix of p[0, n) that the document style writes unchanged.
size_t PlainPrefix(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes per step. A byte equal to quote, backslash or slash is a hit, and max(v, 0x1F)
  // == 0x1F is an unsigned test for v <= 0x1F, so the hits equal kDocumentSpecial. The lowest set
  // mask bit marks the first stop. The byte loop handles the tail, or every byte without SSE2.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(_mm_max_epu8(v, control), control)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (kDocumentSpecial[static_cast<unsigned char>(p[i])]) return i;
  }
  return n;
}

// Characters the store writes as \u escapes besides the ASCII controls and DEL.
bool IsStoreEscaped(uint32_t cp) {
  // Every range lies between 0x80 and 0xFFFF, so only two- and three-byte UTF-8 sequences can
  // match, and each escape fits four hex digits.
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x600 && cp <= 0x604) || cp == 0x70F ||
         cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x200C && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF0 && cp <= 0xFFFF);
}

// Code point of the two- or three-byte sequence at text[i] (the only lengths IsStoreEscaped can
// match), or 0 with *length 1 for anything else.
uint32_t BmpCodePoint(std::string_view text, size_t i, size_t* length) {
  const auto c = static_cast<unsigned char>(text[i]);
  auto continuation = [&](size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  // Two bytes need a lead of 0xC2 to 0xDF, three bytes a lead of 0xE0 to 0xEF, each followed by
  // continuation bytes of the form 10xxxxxx. Example: E2 80 A8 gives 0x2000 | 0 | 0x28 = 0x2028. A
  // four-byte lead, a stray continuation or a cut sequence yields 0, which IsStoreEscaped rejects,
  // so that byte passes through unchanged.
  if (c >= 0xC2 && c < 0xE0 && continuation(1)) {
    *length = 2;
    return ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
  }
  if (c >= 0xE0 && c < 0xF0 && continuation(1) && continuation(2)) {
    *length = 3;
    return ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
  }
  *length = 1;
  return 0;
}

// The quoted, escaped form of a decoded string.
void AppendQuoted(std::string_view text, Style style, Sink& out) {
  const std::array<char, 128>& escapes = style == Style::kStore ? kStoreEscapes : kDocumentEscapes;
  out.Put('"');
  // run marks the first byte not yet copied; each escape first flushes text[run, i) and then
  // writes its own form.
  size_t run = 0;
  size_t i = 0;
  // The document loop ends with i at the end of text, so the general loop below runs only in the
  // store style. PlainPrefix stops only at ASCII bytes, so escapes[c] is always in range.
  if (style == Style::kDocument) {
    // Only ASCII characters are escaped: skip plain runs sixteen bytes at a time.
    for (;;) {
      i += PlainPrefix(text.data() + i, text.size() - i);
      if (i == text.size()) break;
      out.Put(text.substr(run, i - run));
      const auto c = static_cast<unsigned char>(text[i]);
      if (escapes[c] == 'u') {
        AppendUnicodeEscape(c, out);
      } else {
        char* at = out.Claim(2);
        at[0] = '\\';
        at[1] = escapes[c];
      }
      run = ++i;
    }
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    uint32_t escaped_cp = 0;
    bool escape = false;
    if (c < 0x80) {
      escape = escapes[c] != 0;
      escaped_cp = c;
    } else if (style == Style::kStore) {
      escaped_cp = BmpCodePoint(text, i, &length);
      escape = IsStoreEscaped(escaped_cp);
    }
    if (!escape) {
      i += length;
      continue;
    }
    out.Put(text.substr(run, i - run));
    const char letter = c < 0x80 ? escapes[c] : 'u';
    if (letter == 'u') {
      AppendUnicodeEscape(escaped_cp, out);
    } else {
      char* at = out.Claim(2);
      at[0] = '\\';
      at[1] = letter;
    }
    i += length;
    run = i;
  }
  out.Put(text.substr(run));
  out.Put('"');
}

// Value of an integer text (optional "-", digits), saturating at the 64-bit limits.
int64_t LeadingInteger(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  uint64_t magnitude = 0;
  // The negative limit is one larger, so that -9223372036854775808 can be represented.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Tests magnitude*10+digit > limit without overflowing: "99999999999999999999" gives
    // INT64_MAX. Digits stop at the first non-digit, so "12.5" and "12e3" both give 12.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negating 2^63 as an int64 would overflow, hence the separate minimum.
  return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
}

int64_t SaturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value above the range,
  // infinities included. Inside the range the cast truncates toward zero: 2.9 gives 2 and -2.9
  // gives -2.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

bool AnyNonZeroDigit(std::string_view text) {
  // Integer truthiness: "0" and "-0" are false, "10" is true.
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
}

}  // namespace

uint32_t HashKey(std::string_view key) {
  const uint64_t seed = HashSeed();
  // Seed and length start the state. Because the seed differs per process, hash values must not be
  // stored or compared across processes.
  uint64_t h = seed ^ (key.size() * 0x9E3779B97F4A7C15ull);
  const char* p = key.data();
  size_t n = key.size();
  // Whole words are mixed while more than eight bytes remain. That leaves a final chunk of one to
  // eight bytes (none for an empty key), which is zero-extended into tail.
  while (n > 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = Mix(h ^ word, 0xA0761D6478BD642Full ^ seed);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = Mix(h ^ tail, 0xE7037ED1A0B428DBull);
  // Folds the 64-bit state to the 32 bits kept in index slots.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::string UnescapeRaw(std::string_view source, bool decode_unicode) {
  // The output starts as long as the source and is cut to the written length at the end; each
  // short escape writes one byte for its two.
  std::string out(source.size(), '\0');
  char* w = out.data();
  const char* p = source.data();
  const char* const end = p + source.size();
  while (p < end) {
    const auto* slash =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    const char* run_end = slash == nullptr ? end : slash;
    std::memcpy(w, p, static_cast<size_t>(run_end - p));
    w += run_end - p;
    p = run_end;
    if (p >= end) break;
    // A backslash that ends the text is copied as it is.
    if (p + 1 >= end) {
      *w++ = *p++;
      continue;
    }
    const char letter = p[1];
    if (letter == 'u') {
      if (decode_unicode && end - p >= 6) {
        p += DecodeUnicodeEscape(p, end, &w);
      } else {
        const size_t n = std::min<size_t>(6, static_cast<size_t>(end - p));
        std::memcpy(w, p, n);
        w += n;
        p += n;
      }
      continue;
    }
    switch (letter) {
      case 'b':
        *w++ = '\b';
        break;
      case 'f':
        *w++ = '\f';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      // Covers quote, backslash and solidus; any other letter is also written without its
      // backslash, so "\x" becomes "x".
      default:
        *w++ = letter;  // '"', '\\', '/'
        break;
    }
    p += 2;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

// Serialises without recursion, so a deeply built document cannot exhaust the stack.
void WriteValue(const JsonDocument::Impl& d, uint32_t node, Style style, std::string& out) {
  // Each open container records which child to write next, in place of the call stack. Trace for
  // {"a":[1,2]}: the root writes "{" and is pushed. Its child 0 writes "a": and "[", pushing the
  // array. The array writes 1, then ",2", then "]" once pos reaches len, and is popped. The object
  // then reaches its own len and writes "}".
  struct Open {
    uint32_t node;
    uint32_t pos;
  };
  std::vector<Open> stack;
  // When the root is written, the source size serves as the output estimate; a subtree starts
  // small and grows.
  Sink sink(out, node == d.root ? d.bytes.size() : 0);
  auto write_one = [&](uint32_t id) {
    const json_internal::Node& n = d.nodes[id];
    switch (n.kind) {
      case Kind::kNull:
        sink.Put(std::string_view("null"));
        break;
      case Kind::kFalse:
        sink.Put(std::string_view("false"));
        break;
      case Kind::kTrue:
        sink.Put(std::string_view("true"));
        break;
      case Kind::kInteger:
      case Kind::kReal:
        sink.Put(d.Text(n.off, n.len));
        break;
      case Kind::kString:
        // A string flagged raw is copied between quotes byte for byte, without passing through
        // AppendQuoted.
        if ((n.flags & kFlagRaw) != 0) {
          char* at = sink.Claim(n.len + 2);
          at[0] = '"';
          std::memcpy(at + 1, d.bytes.data() + n.off, n.len);
          at[n.len + 1] = '"';
        } else {
          AppendQuoted(d.Text(n.off, n.len), style, sink);
        }
        break;
      case Kind::kArray:
      case Kind::kObject:
        sink.Put(n.kind == Kind::kArray ? '[' : '{');
        // Empty containers close at once and are never pushed, so every stacked container has at
        // least one child.
        if (n.len == 0) {
          sink.Put(n.kind == Kind::kArray ? ']' : '}');
        } else {
          stack.push_back({id, 0});
        }
        break;
    }
  };
  write_one(node);
  while (!stack.empty()) {
    const uint32_t container = stack.back().node;
    const uint32_t pos = stack.back().pos;
    const json_internal::Node& n = d.nodes[container];
    if (pos == n.len) {
      sink.Put(n.kind == Kind::kArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    ++stack.back().pos;
    // pos is the child about to be written, so a comma goes before every child but the first.
    if (pos > 0) sink.Put(',');
    const uint32_t kid = d.Kid(container, pos);
    if (n.kind == Kind::kObject) {
      AppendQuoted(d.KeyOf(kid), style, sink);
      sink.Put(':');
    }
    write_one(kid);
  }
  sink.Finish();
}

double RealValue(std::string_view text) {
  double value = 0;
  // from_chars leaves value untouched on any error. An invalid text therefore gives 0, and a range
  // error needs the code below to choose between zero and infinity.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec != std::errc::result_out_of_range) return value;
  // Out of range: tiny or huge. Decide by the decimal exponent of the first significant digit.
  const bool negative = !text.empty() && text[0] == '-';
  int64_t exponent = 0;
  size_t i = negative ? 1 : 0;
  int64_t integer_digits = 0;
  bool significant = false;
  int64_t leading_fraction_zeros = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!significant && text[i] == '0') ++leading_fraction_zeros;
      if (text[i] != '0') significant = true;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // A "+" after the exponent letter is skipped because LeadingInteger accepts only "-".
    exponent = LeadingInteger(text.substr(i + 1 + (text.size() > i + 1 && text[i + 1] == '+')));
  }
  const int64_t magnitude =
      exponent > 0 ? std::min<int64_t>(exponent, 1 << 30) : std::max<int64_t>(exponent, -(1 << 30));
  // position is the decimal exponent just above the first significant digit. "1e400" has one
  // integer digit and gives 401, hence infinity; "0.0001e-400" has three leading fraction zeros
  // and gives -403, hence 0. Exponents are clamped to ±2^30 first, so adding the digit counts
  // cannot overflow.
  const int64_t position =
      integer_digits > 0 ? magnitude + integer_digits : magnitude - leading_fraction_zeros;
  const double result = position > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

int64_t Int64Of(const JsonDocument::Impl& d, uint32_t node) {
  const Node& n = d.nodes[node];
  return ScalarInt64(n.kind, d.Text(n.off, n.len));
}

int64_t ScalarInt64(Kind kind, std::string_view text) {
  // true gives 1; false, null and containers give 0. A real is truncated toward zero and
  // saturated. A string counts only when it opens with digits, optionally after "-": "42abc" gives
  // 42, while "abc" and "-" give 0.
  switch (kind) {
    case Kind::kTrue:
      return 1;
    case Kind::kInteger:
      return LeadingInteger(text);
    case Kind::kReal:
      return SaturatingInt64(RealValue(text));
    case Kind::kString: {
      const size_t digits_from = !text.empty() && text[0] == '-' ? 1 : 0;
      if (digits_from >= text.size() || text[digits_from] < '0' || text[digits_from] > '9') {
        return 0;
      }
      return LeadingInteger(text);
    }
    default:
      return 0;
  }
}

std::string TextOf(const JsonDocument::Impl& d, uint32_t node, bool decode_unicode) {
  const Node& n = d.nodes[node];
  switch (n.kind) {
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kInteger:
    case Kind::kReal:
      return std::string(d.Text(n.off, n.len));
    case Kind::kString:
      if ((n.flags & (decode_unicode ? kFlagEscaped : kFlagShortEscape)) != 0) {
        return UnescapeRaw(d.Text(n.off, n.len), decode_unicode);
      }
      return std::string(d.Text(n.off, n.len));
    default:
      return {};
  }
}

bool ScalarBool(Kind kind, std::string_view text) {
  // Integers are true when any digit is nonzero. Reals are true when their magnitude exceeds 1e-7,
  // so "0.00000001" is false. Strings, false, null and containers are false.
  switch (kind) {
    case Kind::kTrue:
      return true;
    case Kind::kInteger:
      return AnyNonZeroDigit(text);
    case Kind::kReal:
      return std::fabs(RealValue(text)) > 0.0000001;
    default:
      return false;
  }
}

void AppendScalarText(Kind kind, uint8_t flags, std::string_view text, std::string& out) {
  // Matches TextOf without unicode decoding, but appends; null and containers append nothing.
  switch (kind) {
    case Kind::kTrue:
      out += "true";
      return;
    case Kind::kFalse:
      out += "false";
      return;
    case Kind::kInteger:
    case Kind::kReal:
      out.append(text);
      return;
    case Kind::kString:
      if ((flags & kFlagShortEscape) == 0) {
        out.append(text);
      } else {
        out += UnescapeRaw(text, /*decode_unicode=*/false);
      }
      return;
    default:
      return;
  }
}

}  // namespace json_internal

void AppendJsonString(std::string_view text, std::string& out) {
  // Quotes in the document style, so "a/b" is appended as "a\/b", with its quotes.
  json_internal::Sink sink(out, text.size() + 2);
  json_internal::AppendQuoted(text, json_internal::Style::kDocument, sink);
  sink.Finish();
}

namespace {

// The end of the strict JSON number at text[i], or 0 when there is none.
size_t NumberEnd(std::string_view text, size_t i) {
  // Follows the JSON number grammar: "-0.5e+3" ends at 7, while "-", "1." and "1e" give 0. A
  // leading 0 ends the integer part, so for "01" the end is 1 and the caller rejects the "1" that
  // follows.
  auto digits = [&](size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size()) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    const size_t end = digits(i);
    if (end == i) return 0;
    i = end;
  }
  if (i < text.size() && text[i] == '.') {
    const size_t end = digits(i + 1);
    if (end == i + 1) return 0;
    i = end;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t end = digits(i);
    if (end == i) return 0;
    i = end;
  }
  return i;
}

// The index after the closing quote of the string whose opening quote is at text[i], or 0 when
// the string is not well-formed JSON; *escaped tells whether it holds escapes.
size_t StringEnd(std::string_view text, size_t i, bool* escaped) {
  *escaped = false;
  for (++i; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return 0;
    if (c != '\\') continue;
    *escaped = true;
    if (++i >= text.size()) return 0;
    if (text[i] == 'u') {
      // Also requires a byte after the four hex digits, which a terminated string has anyway.
      if (i + 4 >= text.size()) return 0;
      for (size_t k = 1; k <= 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i + k]))) return 0;
      }
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
      return 0;
    }
  }
  return 0;
}

// Whether p[0, n) holds a backslash or a control character.
bool HasBackslashOrControl(const char* p, size_t n) {
  // Same unsigned max test as PlainPrefix, looking only for a backslash or a byte up to 0x1F.
  size_t i = 0;
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\' || c < 0x20) return true;
  }
  return false;
}

}  // namespace

// One pass over a compact text, checking its grammar on the way: everything outside strings is
// copied, every string (keys too) is written as a decoded string is serialised.
bool AppendDecodedJson(std::string_view text, std::string& out) {
  // want is the token class the grammar allows next. in_object records, for each open container,
  // whether it is an object, so a closing bracket or brace is accepted only for the matching kind.
  // Trace for {"a":[1]}: "{" pushes true and wants a key or "}", the key wants ":", and the colon
  // wants a value. "[" pushes false, 1 leaves kNext, and "]" and "}" pop, leaving kNothing.
  enum class Want { kValue, kValueOrEnd, kKey, kKeyOrEnd, kColon, kNext, kNothing };
  const size_t start = out.size();
  json_internal::Sink sink(out, text.size());
  std::vector<bool> in_object;  // per open container
  in_object.reserve(16);
  Want want = Want::kValue;
  // Text outside strings is not copied token by token: run marks the first byte not yet copied,
  // and it is flushed at each string and at the end.
  size_t run = 0;
  size_t i = 0;
  bool ok = !text.empty();
  auto after_value = [&] { want = in_object.empty() ? Want::kNothing : Want::kNext; };
  while (ok && i < text.size()) {
    const char c = text[i];
    const bool value = want == Want::kValue || want == Want::kValueOrEnd;
    if ((want == Want::kValueOrEnd && c == ']') || (want == Want::kKeyOrEnd && c == '}') ||
        (want == Want::kNext && (c == ']' || c == '}') && in_object.back() == (c == '}'))) {
      in_object.pop_back();
      ++i;
      after_value();
    } else if (want == Want::kNext && c == ',') {
      want = in_object.back() ? Want::kKey : Want::kValue;
      ++i;
    } else if (want == Want::kColon && c == ':') {
      want = Want::kValue;
      ++i;
    } else if (value && (c == '{' || c == '[')) {
      // Nesting deeper than kJsonMaxDepth fails the whole call.
      if (in_object.size() >= static_cast<size_t>(kJsonMaxDepth)) break;
      in_object.push_back(c == '{');
      want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
      ++i;
    } else if (c == '"' && (value || want == Want::kKey || want == Want::kKeyOrEnd)) {
      const bool key = !value;
      bool escaped = false;
      const size_t end = StringEnd(text, i, &escaped);
      if (end == 0) break;
      sink.Put(text.substr(run, i - run));
      const std::string_view body = text.substr(i + 1, end - i - 2);
      json_internal::AppendQuoted(
          escaped ? std::string_view(json_internal::UnescapeRaw(body, /*decode_unicode=*/true))
                  : body,
          json_internal::Style::kDocument, sink);
      i = run = end;
      if (key) {
        want = Want::kColon;
      } else {
        after_value();
      }
    } else if (value && (c == '-' || (c >= '0' && c <= '9'))) {
      const size_t end = NumberEnd(text, i);
      if (end == 0) break;
      i = end;
      after_value();
    } else if (value && (text.substr(i, 4) == "true" || text.substr(i, 4) == "null" ||
                         text.substr(i, 5) == "false")) {
      i += c == 'f' ? 5 : 4;
      after_value();
    } else {
      // Whitespace is accepted nowhere, so any spaced text fails here.
      break;
    }
  }
  if (i != text.size() || want != Want::kNothing) ok = false;
  if (!ok) {
    // On failure out is cut back to its length on entry, dropping both the copied text and the
    // Sink's filler.
    out.resize(start);
    return false;
  }
  sink.Put(text.substr(run));
  sink.Finish();
  return true;
}

bool AppendDecodedParsedJson(std::string_view text, std::string& out) {
  // Without backslashes or control bytes, no string needs decoding and "/" is the only byte the
  // document style writes differently. The text is therefore copied with each "/" as "\/", and its
  // grammar is not checked.
  if (HasBackslashOrControl(text.data(), text.size())) return AppendDecodedJson(text, out);
  // Outside strings valid JSON has no "/"; inside them the document style writes it escaped.
  out.reserve(out.size() + text.size() + 16);
  size_t run = 0;
  for (size_t slash = text.find('/'); slash != std::string_view::npos;
       slash = text.find('/', run)) {
    out.append(text.data() + run, slash - run);
    out += "\\/";
    run = slash + 1;
  }
  out.append(text.data() + run, text.size() - run);
  return true;
}

using json_internal::Int64Of;
using json_internal::PathReader;
using json_internal::Segment;
using json_internal::TextOf;

// ---- Impl ----

void JsonDocument::Impl::Clear() {
  bytes.clear();
  nodes.clear();
  kids.clear();
  indexes.clear();
  slots.clear();
  // root kNone marks a document with no value; HasRoot and every accessor check it.
  root = kNone;
}

uint32_t JsonDocument::Impl::AppendBytes(std::string_view text) {
  // Offsets and lengths are uint32, so bytes is capped at kMaxBytes and a longer append throws
  // length_error. The result is the offset of the new text.
  if (text.size() > json_internal::kMaxBytes - bytes.size()) throw std::length_error("json bytes");
  const auto off = static_cast<uint32_t>(bytes.size());
  bytes.append(text);
  return off;
}

void JsonDocument::Impl::ThrowTooLarge() { throw std::length_error("json document too large"); }

// Old text and children stay in the arrays unreferenced. key_off and key_len are not touched, so a
// member keeps its key when its value changes kind.
void JsonDocument::Impl::Become(uint32_t node, Kind kind) {
  Node& n = nodes[node];
  n.kind = kind;
  n.flags = 0;
  n.off = 0;
  n.len = 0;
  n.cap = 0;
  n.index = kNone;
}

void JsonDocument::Impl::AppendKid(uint32_t container, uint32_t kid) {
  Node& n = nodes[container];
  // Each container owns kids[off, off+cap). When full, it grows to max(4, 2*cap): in place if its
  // slice is the last one in kids, otherwise into a new slice at the end, leaving the old slots
  // unused. Example: cap 4 at the end of kids grows by four, to cap 8.
  if (n.len == n.cap) {
    const uint32_t grown = std::max<uint32_t>(4, n.cap * 2);
    if (kids.size() + grown > json_internal::kMaxBytes) throw std::length_error("json kids");
    if (n.cap > 0 && n.off + n.cap == kids.size()) {
      kids.resize(kids.size() + (grown - n.cap));
    } else {
      const auto moved = static_cast<uint32_t>(kids.size());
      kids.resize(kids.size() + grown);
      std::copy_n(kids.begin() + n.off, n.len, kids.begin() + moved);
      n.off = moved;
    }
    n.cap = grown;
  }
  kids[n.off + n.len++] = kid;
}

uint32_t JsonDocument::Impl::NewIndex(uint32_t capacity) {
  // The table size is a power of two, at least 16 and at least twice capacity: capacity 20 gives
  // 64. Each slot is a pair of uint32, position plus one and hash, so zero marks an empty slot.
  uint32_t size = 16;
  while (size < capacity * 2) size *= 2;
  HashIndex index;
  index.slots_off = static_cast<uint32_t>(slots.size());
  index.mask = size - 1;
  slots.resize(slots.size() + size * 2, 0);
  indexes.push_back(index);
  return static_cast<uint32_t>(indexes.size() - 1);
}

void JsonDocument::Impl::IndexInsert(HashIndex& index, uint32_t pos, uint32_t hash) {
  // Linear probing; a free slot always exists because tables are kept at most half full.
  uint32_t i = hash & index.mask;
  while (slots[index.slots_off + 2 * i] != 0) i = (i + 1) & index.mask;
  slots[index.slots_off + 2 * i] = pos + 1;
  slots[index.slots_off + 2 * i + 1] = hash;
}

void JsonDocument::Impl::BuildIndex(uint32_t object) {
  const uint32_t len = nodes[object].len;
  // Objects with at most kLinearMembers members get no index, and their index field is left as it
  // was.
  if (len <= json_internal::kLinearMembers) return;
  const uint32_t id = NewIndex(len);
  nodes[object].index = id;
  for (uint32_t pos = 0; pos < len; ++pos) {
    IndexInsert(indexes[id], pos, json_internal::HashKey(KeyOf(Kid(object, pos))));
  }
}

void JsonDocument::Impl::AppendMember(uint32_t object, uint32_t kid) {
  AppendKid(object, kid);
  const Node& o = nodes[object];
  // Rebuilds once the members would fill more than half the table. With 32 slots, the 17th member
  // triggers BuildIndex, which sizes a new table for 17 (64 slots); the old table is left unused
  // in slots.
  if (o.index == kNone || o.len * 2 > indexes[o.index].mask + 1) {
    BuildIndex(object);
  } else {
    IndexInsert(indexes[o.index], o.len - 1, json_internal::HashKey(KeyOf(kid)));
  }
}

// Keeps each key once, at the position of its first occurrence but with the value of its last:
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}. An index is always built here, whatever the size.
void JsonDocument::Impl::DedupeMembers(uint32_t object) {
  const uint32_t count = nodes[object].len;
  const uint32_t off = nodes[object].off;
  uint32_t kept = 0;
  const uint32_t id = NewIndex(count);
  nodes[object].index = id;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t kid = kids[off + i];
    const std::string_view key = KeyOf(kid);
    const uint32_t hash = json_internal::HashKey(key);
    // Positions below kept are already compacted, so Kid() sees the right members.
    nodes[object].len = kept;
    const uint32_t same = IndexFind(indexes[id], object, key, hash);
    if (same != kNone) {
      kids[off + same] = kid;
    } else {
      kids[off + kept] = kid;
      IndexInsert(indexes[id], kept, hash);
      ++kept;
    }
  }
  if (kept != count) spaced = true;  // the text holds members the document does not
  nodes[object].len = kept;
}

uint32_t JsonDocument::Impl::CopyFrom(const Impl& other, uint32_t node) {
  struct Open {
    uint32_t from;
    uint32_t to;
    uint32_t pos;
  };
  std::vector<Open> stack;
  // Creates the copy of one node. Containers get a fresh kids slice of exactly len entries filled
  // with kNone, filled in as the children are copied; strings and numbers have their text appended
  // to this document's bytes.
  auto shell = [&](uint32_t from) {
    const Node& src = other.nodes[from];
    const uint32_t to = NewNode(src.kind);
    Node& dst = nodes[to];
    dst.flags = src.flags;
    if (src.kind == Kind::kArray || src.kind == Kind::kObject) {
      if (kids.size() + src.len > json_internal::kMaxBytes) throw std::length_error("json kids");
      nodes[to].off = static_cast<uint32_t>(kids.size());
      nodes[to].len = src.len;
      nodes[to].cap = src.len;
      kids.resize(kids.size() + src.len, kNone);
      if (src.len > 0) stack.push_back({from, to, 0});
    } else if (src.kind == Kind::kString || src.kind == Kind::kInteger || src.kind == Kind::kReal) {
      const uint32_t off = AppendBytes(other.Text(src.off, src.len));
      nodes[to].off = off;
      nodes[to].len = src.len;
    }
    return to;
  };
  const uint32_t top = shell(node);
  while (!stack.empty()) {
    Open& open = stack.back();
    const Node& src = other.nodes[open.from];
    if (open.pos == src.len) {
      // An object's index is built only after all its members, and so their keys, are in place.
      if (src.kind == Kind::kObject) BuildIndex(open.to);
      stack.pop_back();
      continue;
    }
    const uint32_t from_kid = other.Kid(open.from, open.pos);
    const uint32_t to = open.to;
    const uint32_t pos = open.pos++;
    const bool object = src.kind == Kind::kObject;
    const uint32_t to_kid = shell(from_kid);  // may push: open is not used after this
    if (object) {
      // Keys are copied for object members only; the copied top node gets no key here, and
      // SetMember gives it one.
      const uint32_t key_off = AppendBytes(other.KeyOf(from_kid));
      nodes[to_kid].key_off = key_off;
      nodes[to_kid].key_len = other.nodes[from_kid].key_len;
    }
    kids[nodes[to].off + pos] = to_kid;
  }
  return top;
}

namespace {

// Reads follow the path without creating anything; kNone when any step finds nothing.
uint32_t FindPath(const JsonDocument::Impl& d, std::string_view path) {
  uint32_t cur = d.root;
  if (cur == kNone) return kNone;
  PathReader reader(path);
  Segment segment;
  while (reader.Next(&segment)) {
    const json_internal::Node& n = d.nodes[cur];
    if (!segment.is_index) {
      if (n.kind != Kind::kObject) return kNone;
      const uint32_t pos = d.FindMember(cur, segment.key);
      if (pos == kNone) return kNone;
      cur = d.Kid(cur, pos);
    } else {
      // An index segment also works on objects, picking a member by position: "[1]" on
      // {"a":1,"b":2} gives 2. A negative index, including "[]", finds nothing.
      if (n.kind != Kind::kArray && n.kind != Kind::kObject) return kNone;
      if (segment.index < 0 || segment.index >= n.len) return kNone;
      cur = d.Kid(cur, static_cast<uint32_t>(segment.index));
    }
  }
  return cur;
}

// Writes follow the path creating what it needs; kNone without a root or for an index too large
// to pad to.
uint32_t ResolvePath(JsonDocument::Impl& d, std::string_view path) {
  uint32_t cur = d.root;
  if (cur == kNone) return kNone;
  PathReader reader(path);
  Segment segment;
  while (reader.Next(&segment)) {
    if (!segment.is_index) {
      // A key through a non-object turns that node into an empty object, discarding its old value;
      // a missing member is created as null.
      if (d.nodes[cur].kind != Kind::kObject) d.Become(cur, Kind::kObject);
      const uint32_t pos = d.FindMember(cur, segment.key);
      if (pos != kNone) {
        cur = d.Kid(cur, pos);
        continue;
      }
      const uint32_t key_off = d.AppendBytes(segment.key);
      const uint32_t kid = d.NewNode(Kind::kNull);
      d.nodes[kid].key_off = key_off;
      d.nodes[kid].key_len = static_cast<uint32_t>(segment.key.size());
      d.AppendMember(cur, kid);
      cur = kid;
    } else {
      if (d.nodes[cur].kind != Kind::kArray) d.Become(cur, Kind::kArray);
      // A negative index, as "[]" gives, appends. An index up to kMaxPadding past the end is
      // reached by padding with nulls: on an array of 2, "[5]" appends four nulls and returns the
      // last. Segments before a failing index stay created.
      const int64_t index = segment.index < 0 ? d.nodes[cur].len : segment.index;
      if (index > int64_t{d.nodes[cur].len} + json_internal::kMaxPadding) return kNone;
      while (d.nodes[cur].len <= index) d.AppendKid(cur, d.NewNode(Kind::kNull));
      cur = d.Kid(cur, static_cast<uint32_t>(index));
    }
  }
  return cur;
}

// Overwrites node with a scalar whose text is appended to the bytes.
void StoreScalar(JsonDocument::Impl& d, uint32_t node, Kind kind, std::string_view text) {
  // The previous text stays in bytes unreferenced. A string stored here carries no escape flags,
  // so it holds its decoded form.
  const uint32_t off = d.AppendBytes(text);
  d.Become(node, kind);
  d.nodes[node].off = off;
  d.nodes[node].len = static_cast<uint32_t>(text.size());
}

}  // namespace

// ---- JsonDocument ----

JsonDocument::JsonDocument() = default;
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

JsonDocument::JsonDocument(const JsonDocument& other) {
  try {
    if (other.impl_) impl_ = std::make_unique<Impl>(*other.impl_);
  } catch (...) {
    impl_.reset();  // out of memory: a document without a root
  }
}

JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  if (this != &other) {
    // Built in a temporary and moved in, so a failed copy leaves this document without a root
    // rather than half assigned.
    JsonDocument copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}

bool JsonDocument::Parse(std::string_view text, ParseMode mode) {
  return Guarded(false, [&] {
    if (!impl_) impl_ = std::make_unique<Impl>();
    Impl& d = *impl_;
    d.Clear();
    // The limit leaves room within kMaxBytes for kPadding zero bytes after the text; ParseRange is
    // given only [0, size).
    if (text.size() > json_internal::kMaxBytes - json_internal::kPadding) return false;
    d.bytes.reserve(text.size() + json_internal::kPadding);
    d.bytes.assign(text);
    d.bytes.append(json_internal::kPadding, '\0');
    // Node storage is reserved from a guess of one node per eight bytes, and only when none is
    // held yet.
    if (d.nodes.capacity() == 0) d.nodes.reserve(text.size() / 8 + 8);
    try {
      d.root = d.ParseRange(0, static_cast<uint32_t>(text.size()), mode);
    } catch (...) {
      // The partial arrays are dropped before the exception reaches Guarded.
      d.Clear();
      throw;
    }
    if (d.root == kNone) {
      d.Clear();
      return false;
    }
    return true;
  });
}

bool JsonDocument::ParsedTextWasCompact() const {
  // DedupeMembers sets spaced when duplicate members were dropped, since the tree then no longer
  // matches its text.
  return impl_ && impl_->root != kNone && !impl_->spaced;
}

void JsonDocument::Reset() {
  Guarded(false, [&] {
    if (!impl_) impl_ = std::make_unique<Impl>();
    impl_->Clear();
    // Leaves an empty object as root, so setters work right away.
    impl_->root = impl_->NewNode(Kind::kObject);
    return true;
  });
}

void JsonDocument::Release() {
  // Keeps the Impl allocation but clears its arrays; HasRoot is false afterwards, and setters fail
  // until Parse or Reset.
  if (impl_) impl_->Clear();
}

bool JsonDocument::HasRoot() const { return impl_ && impl_->root != kNone; }

std::string JsonDocument::GetText(std::string_view path) const {
  return Guarded(std::string(), [&] {
    if (!impl_ || impl_->root == kNone) return std::string();
    const uint32_t node = FindPath(*impl_, path);
    // Unicode escapes stay as written here, unlike in GetTextList; containers and null give an
    // empty string.
    return node == kNone ? std::string() : TextOf(*impl_, node, /*decode_unicode=*/false);
  });
}

void JsonDocument::AppendText(std::string_view path, std::string& out) const {
  Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone) return false;
    const json_internal::Node& n = impl_->nodes[node];
    json_internal::AppendScalarText(n.kind, n.flags, impl_->Text(n.off, n.len), out);
    return true;
  });
}

int32_t JsonDocument::GetInt(std::string_view path) const {
  return Guarded(int32_t{0}, [&] {
    if (!impl_ || impl_->root == kNone) return int32_t{0};
    // A stored 4294967297 reads as 1, and a real is truncated first, so 3.9 gives 3.
    const uint32_t node = FindPath(*impl_, path);
    // Integers are cut to their low 32 bits, as the caller's field would.
    return node == kNone ? int32_t{0} : static_cast<int32_t>(Int64Of(*impl_, node));
  });
}

bool JsonDocument::GetBool(std::string_view path) const {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone) return false;
    const json_internal::Node& n = impl_->nodes[node];
    return json_internal::ScalarBool(n.kind, impl_->Text(n.off, n.len));
  });
}

int JsonDocument::Count(std::string_view path) const {
  return Guarded(0, [&] {
    if (!impl_ || impl_->root == kNone) return 0;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone) return 0;
    const json_internal::Node& n = impl_->nodes[node];
    const bool container = n.kind == Kind::kArray || n.kind == Kind::kObject;
    // Scalars and null count as 0, the same as a missing path.
    return container ? static_cast<int>(n.len) : 0;
  });
}

std::vector<std::string> JsonDocument::GetTextList(std::string_view path) const {
  return Guarded(std::vector<std::string>(), [&] {
    std::vector<std::string> list;
    if (!impl_ || impl_->root == kNone) return list;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone || impl_->nodes[node].kind != Kind::kArray) return list;
    const uint32_t count = impl_->nodes[node].len;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      list.push_back(TextOf(*impl_, impl_->Kid(node, i), /*decode_unicode=*/true));
    }
    return list;
  });
}

std::vector<int64_t> JsonDocument::GetIntList(std::string_view path) const {
  return Guarded(std::vector<int64_t>(), [&] {
    std::vector<int64_t> list;
    if (!impl_ || impl_->root == kNone) return list;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone || impl_->nodes[node].kind != Kind::kArray) return list;
    const uint32_t count = impl_->nodes[node].len;
    list.reserve(count);
    // Unlike GetInt, elements keep their full 64-bit value.
    for (uint32_t i = 0; i < count; ++i) list.push_back(Int64Of(*impl_, impl_->Kid(node, i)));
    return list;
  });
}

bool JsonDocument::SetText(std::string_view path, std::string_view text) {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    const uint32_t node = ResolvePath(*impl_, path);
    if (node == kNone) return false;
    // The text is stored as given and escaped only when written out.
    StoreScalar(*impl_, node, Kind::kString, text);
    return true;
  });
}

bool JsonDocument::SetInt(std::string_view path, int32_t value) { return SetInt64(path, value); }

bool JsonDocument::SetInt64(std::string_view path, int64_t value) {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    const uint32_t node = ResolvePath(*impl_, path);
    if (node == kNone) return false;
    char buffer[24];
    // 24 bytes hold the longest int64, "-9223372036854775808", which has 20 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    StoreScalar(*impl_, node, Kind::kInteger,
                std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
    return true;
  });
}

bool JsonDocument::SetBool(std::string_view path, bool value) {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    const uint32_t node = ResolvePath(*impl_, path);
    if (node == kNone) return false;
    impl_->Become(node, value ? Kind::kTrue : Kind::kFalse);
    return true;
  });
}

bool JsonDocument::SetJson(std::string_view path, std::string_view json, ParseMode mode) {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    Impl& d = *impl_;
    // Parsed first, so that a text that does not parse changes nothing.
    const uint32_t value = d.ParseAppended(json, mode);
    if (value == kNone) return false;
    const uint32_t node = ResolvePath(d, path);
    if (node == kNone) return false;
    // Copying the parsed node's fields into the target, rather than replacing the kid id, keeps
    // the target's key. If the path fails, the parsed nodes stay unreferenced.
    const json_internal::Node parsed = d.nodes[value];
    json_internal::Node& target = d.nodes[node];
    target.kind = parsed.kind;
    target.flags = parsed.flags;
    target.off = parsed.off;
    target.len = parsed.len;
    target.cap = parsed.cap;
    target.index = parsed.index;
    return true;
  });
}

bool JsonDocument::SetMember(std::string_view path, std::string_view key,
                             const JsonDocument& other) {
  return Guarded(false, [&] {
    if (!HasRoot() || !other.HasRoot()) return false;
    // CopyFrom reads the source while appending to this document's arrays, which may reallocate,
    // so a document inserted into itself is copied first.
    if (&other == this) {
      const JsonDocument copy(other);
      return copy.HasRoot() && SetMember(path, key, copy);
    }
    Impl& d = *impl_;
    const uint32_t object = ResolvePath(d, path);
    if (object == kNone) return false;
    if (d.nodes[object].kind != Kind::kObject) d.Become(object, Kind::kObject);
    const uint32_t copy = d.CopyFrom(*other.impl_, other.impl_->root);
    const uint32_t pos = d.FindMember(object, key);
    if (pos != kNone) {
      const uint32_t old = d.Kid(object, pos);
      // The new value takes over the old member's key text; the old subtree stays in the arrays
      // unreferenced.
      d.nodes[copy].key_off = d.nodes[old].key_off;
      d.nodes[copy].key_len = d.nodes[old].key_len;
      d.kids[d.nodes[object].off + pos] = copy;
    } else {
      const uint32_t key_off = d.AppendBytes(key);
      d.nodes[copy].key_off = key_off;
      d.nodes[copy].key_len = static_cast<uint32_t>(key.size());
      d.AppendMember(object, copy);
    }
    return true;
  });
}

bool JsonDocument::RemoveAt(std::string_view path, int index) {
  return Guarded(false, [&] {
    if (!impl_ || impl_->root == kNone) return false;
    Impl& d = *impl_;
    const uint32_t node = FindPath(d, path);
    if (node == kNone || d.nodes[node].kind != Kind::kArray) return false;
    json_internal::Node& n = d.nodes[node];
    // Later elements shift down one place; the slice's capacity is kept.
    if (index < 0 || static_cast<uint32_t>(index) >= n.len) return false;
    const auto first = d.kids.begin() + n.off;
    std::copy(first + index + 1, first + n.len, first + index);
    --n.len;
    return true;
  });
}

std::string JsonDocument::Serialize(std::string_view path) const {
  return Guarded(std::string(), [&] {
    std::string out;
    if (!impl_ || impl_->root == kNone) return out;
    const uint32_t node = FindPath(*impl_, path);
    if (node == kNone) return out;
    // Written in the document style, so "/" inside strings comes out as "\/"; a missing path gives
    // an empty string.
    json_internal::WriteValue(*impl_, node, json_internal::Style::kDocument, out);
    return out;
  });
}

}  // namespace ruda::support
