#pragma once

// The scanning steps of the JSON parser, shared by the document's parser (json_parse.cc) and the
// field scan (json_fields.cc) only. Every step reads a text followed by kPadding zero bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/json_impl.h"
#include "support/strings.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ruda::support::json_internal {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline char* SkipWs(char* p) {
  // Compact JSON (every frame of the gateway) has no white space: one compare decides.
  if (static_cast<unsigned char>(*p) > ' ') return p;
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
  return p;
}

// First byte at or after p that is a quotation mark, a backslash, a control character, or (when
// kNonAscii) not ASCII. Without kNonAscii it serves a text already checked to be UTF-8, whose other
// bytes need no look. The zero padding after the text guarantees a stop.
template <bool kNonAscii>
inline char* FindStringByte(char* p) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (;;) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed, bytes >= 0x80 are negative, so one compare finds controls and non-ASCII; unsigned,
    // a byte is a control character when its minimum with 0x1F is itself.
    const __m128i other = kNonAscii
                              ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))
                              : _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), other);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  for (;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kNonAscii && c >= 0x80)) return p;
  }
#endif
}

inline char* FindSpecial(char* p) { return FindStringByte<true>(p); }
inline char* FindStringStop(char* p) { return FindStringByte<false>(p); }

// Length of the valid UTF-8 sequence starting at p (a byte >= 0x80), or 0. Refuses overlong
// forms, encoded surrogates and code points above U+10FFFF.
inline size_t Utf8SequenceLength(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char c = s[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80 && (s[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

inline bool Hex4(const char* p, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexDigitValue(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *value = v;
  return true;
}

// Source length of the escape at p (a backslash), or 0 when it is not a JSON escape.
inline size_t EscapeLength(const char* p) {
  switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u': {
      uint32_t unused;
      return Hex4(p + 2, &unused) ? 6 : 0;
    }
    default:
      return 0;
  }
}

inline char ShortEscapeValue(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // '"', '\\', '/'
  }
}

// ScanString from p, inside the string whose content starts at start.
char* ScanStringRest(char* start, char* p, const char* end, bool decode, uint32_t* length,
                     uint8_t* flags);

// Scans the string whose content starts at p, up to and including the closing quote. In decode
// mode the content is decoded in place (never longer than its source). Returns the position after
// the quote, or nullptr; *length is the content length; *flags gets kFlagEscaped and
// kFlagShortEscape for the escapes a source-form string contains. Plain strings stay inline.
__attribute__((always_inline)) inline char* ScanString(char* p, const char* end, bool decode,
                                                       uint32_t* length, uint8_t* flags) {
  char* const special = FindSpecial(p);
  if (*special == '"' && special < end) {
    *length = static_cast<uint32_t>(special - p);
    return special + 1;
  }
  return ScanStringRest(p, special, end, decode, length, flags);
}

// ScanString in source form for a text already checked to be UTF-8: only quotes, escapes and
// control characters are looked at.
__attribute__((always_inline)) inline char* ScanUtf8String(char* p, const char* end,
                                                           uint32_t* length, uint8_t* flags) {
  char* const start = p;
  for (;;) {
    p = FindStringStop(p);
    if (p >= end) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      *length = static_cast<uint32_t>(p - start);
      return p + 1;
    }
    if (c != '\\') return nullptr;
    const size_t n = EscapeLength(p);
    if (n == 0) return nullptr;
    *flags = static_cast<uint8_t>(*flags | kFlagEscaped | (n == 2 ? kFlagShortEscape : 0));
    p += n;
  }
}

// A key's signature for the repeated-key check of small objects (a bit of a 64-bit set); the field
// scan also files a wanted key under it.
inline unsigned KeySignature(const char* key, size_t len) {
  if (len == 0) return 0;
  return (static_cast<unsigned>(len) * 7u + static_cast<unsigned char>(key[0]) * 3u +
          static_cast<unsigned char>(key[len - 1])) &
         63u;
}

// Scans a number; nullptr when the text at p is not one. *real: a fraction or an exponent.
inline char* ScanNumber(char* p, bool* real) {
  if (*p == '-') ++p;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (!IsDigit(*p)) return nullptr;
    while (IsDigit(*p)) ++p;
    *real = true;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!IsDigit(*p)) return nullptr;
    while (IsDigit(*p)) ++p;
    *real = true;
  }
  return p;
}

}  // namespace ruda::support::json_internal
