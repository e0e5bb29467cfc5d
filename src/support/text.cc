#include "support/text.h"

#include <iconv.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/strings.h"

namespace ruda::support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Length of the well-formed UTF-8 character at text[at] (shortest form, no surrogates, at most
// U+10FFFF), 0 when the bytes there do not start one. *code receives the code point.
[[gnu::always_inline]] inline std::size_t DecodeUtf8(std::string_view text, std::size_t at,
                                                     char32_t* code) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const auto is_tail = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    if (left < 2 || !is_tail(p[1])) return 0;
    *code = static_cast<char32_t>(lead & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (lead < 0xF0) {
    if (left < 3 || !is_tail(p[1]) || !is_tail(p[2])) return 0;
    const char32_t value = static_cast<char32_t>(lead & 0x0F) << 12 |
                           static_cast<char32_t>(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return 3;
  }
  if (lead < 0xF5) {
    if (left < 4 || !is_tail(p[1]) || !is_tail(p[2]) || !is_tail(p[3])) return 0;
    const char32_t value = static_cast<char32_t>(lead & 0x07) << 18 |
                           static_cast<char32_t>(p[1] & 0x3F) << 12 |
                           static_cast<char32_t>(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (value < 0x10000 || value > 0x10FFFF) return 0;
    *code = value;
    return 4;
  }
  return 0;
}

void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void AppendEscapedUnit(char16_t unit, std::string* out) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexUpper[(unit >> shift) & 0xF]);
}

// "\u" + four upper-case hex digits per UTF-16 unit of the code point.
void AppendEscaped(char32_t code, std::string* out) {
  if (code >= 0x10000) {
    code -= 0x10000;
    AppendEscapedUnit(static_cast<char16_t>(0xD800 + (code >> 10)), out);
    AppendEscapedUnit(static_cast<char16_t>(0xDC00 + (code & 0x3FF)), out);
  } else {
    AppendEscapedUnit(static_cast<char16_t>(code), out);
  }
}

// Position of the first byte at or after from whose high bit is set (kNonAscii) or clear (the
// end of a non-ASCII run); text.size() when there is none. Sixteen bytes at a time where SSE2 is
// there, else eight: most texts are mostly ASCII, and a run of CJK text is long too.
template <bool kNonAscii>
std::size_t FirstWithHighBit(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  if constexpr (kNonAscii) {
    // Sixty-four bytes tested at once while all are ASCII (a frame's raw text is mostly so).
    while (size - from >= 64) {
      const auto* at = reinterpret_cast<const __m128i*>(data + from);
      const __m128i any =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                       _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      from += 64;
    }
  }
  while (size - from >= 16) {
    const int high =
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from)));
    const int found = kNonAscii ? high : ~high & 0xFFFF;
    if (found != 0) return from + static_cast<std::size_t>(__builtin_ctz(found));
    from += 16;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (size - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + from, 8);
    if ((kNonAscii ? word : ~word) & kHighBits) break;
    from += 8;
  }
  while (from < size && (static_cast<unsigned char>(data[from]) >= 0x80) != kNonAscii) ++from;
  return from;
}

// Position of the first byte >= 0x80 at or after from (text.size() when there is none).
std::size_t AsciiEnd(std::string_view text, std::size_t from) {
  return FirstWithHighBit<true>(text, from);
}

// Position of the first byte < 0x80 at or after from (text.size() when there is none).
std::size_t NonAsciiEnd(std::string_view text, std::size_t from) {
  return FirstWithHighBit<false>(text, from);
}

char* PutUtf8(char32_t code, char* out) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Code page 936 as glibc's iconv knows it ("CP936": GBK with the euro sign at 0x80), captured
// once in two tables. Converting through the tables is an order of magnitude faster than iconv
// for the mixed texts of every event, needs no per-thread iconv descriptor, and GBK is stateless
// and maps one character to one code, so the tables give exactly what iconv gives.
class GbkTables {
 public:
  static const GbkTables& Get() {
    static const GbkTables tables;
    return tables;
  }

  // GBK code of a BMP character: < 0x100 for a single byte, else lead and trail byte; 0 when GBK
  // lacks it. ASCII is not in the table.
  std::uint16_t Encode(char32_t code) const { return code < 0x10000 ? encode_[code] : 0; }
  // The character of a single byte 0x80..0xFF (0 when undefined).
  char16_t DecodeSingle(unsigned char byte) const { return single_[byte - 0x80]; }
  // The character of a lead byte 0x81..0xFE and a trail byte 0x40..0xFE (0 when undefined).
  char16_t DecodePair(unsigned char lead, unsigned char trail) const {
    return pairs_[(lead - 0x81) * kTrails + (trail - 0x40)];
  }

 private:
  static constexpr int kTrails = 0xFE - 0x40 + 1;

  GbkTables() : encode_(0x10000, 0), pairs_(126 * kTrails, 0) {
    const iconv_t from_gbk = iconv_open("UTF-16LE", "CP936");
    const iconv_t to_gbk = iconv_open("CP936", "UTF-16LE");
    const auto failed = reinterpret_cast<iconv_t>(-1);
    if (from_gbk != failed) {
      for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const char in[1] = {static_cast<char>(byte)};
        single_[byte - 0x80] = DecodeOne(from_gbk, std::string_view(in, 1));
      }
      for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
          const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
          pairs_[(lead - 0x81) * kTrails + (trail - 0x40)] =
              DecodeOne(from_gbk, std::string_view(in, 2));
        }
      }
      iconv_close(from_gbk);
    }
    if (to_gbk != failed) {
      for (char32_t code = 0x80; code < 0x10000; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        char in[2] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
        char out[8];
        char* source = in;
        std::size_t source_left = 2;
        char* target = out;
        std::size_t target_left = sizeof out;
        iconv(to_gbk, nullptr, nullptr, nullptr, nullptr);
        if (iconv(to_gbk, &source, &source_left, &target, &target_left) ==
            static_cast<std::size_t>(-1)) {
          continue;
        }
        const auto b0 = static_cast<unsigned char>(out[0]);
        const auto b1 = static_cast<unsigned char>(out[1]);
        if (target - out == 1 && b0 >= 0x80) {
          encode_[code] = b0;
        } else if (target - out == 2 && b0 >= 0x81) {
          encode_[code] = static_cast<std::uint16_t>(b0 << 8 | b1);
        }
      }
      iconv_close(to_gbk);
    }
  }

  // The one BMP character the bytes decode to, or 0.
  static char16_t DecodeOne(iconv_t cd, std::string_view bytes) {
    char in[2];
    bytes.copy(in, bytes.size());
    char out[8];
    char* source = in;
    std::size_t source_left = bytes.size();
    char* target = out;
    std::size_t target_left = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &source, &source_left, &target, &target_left) == static_cast<std::size_t>(-1) ||
        target - out != 2) {
      return 0;
    }
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(out[0]) |
                                            static_cast<unsigned char>(out[1]) << 8);
    return (unit >= 0xD800 && unit <= 0xDFFF) || unit < 0x80 ? 0 : unit;
  }

  std::vector<std::uint16_t> encode_;
  std::vector<char16_t> pairs_;
  char16_t single_[0x80] = {};
};

// The unit of a "\uXXXX" escape at text[at], or -1 when there is none.
int EscapeAt(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::size_t AsciiPrefixLength(std::string_view text) { return AsciiEnd(text, 0); }

std::string GbkToUtf8(std::string_view gbk) {
  if (AsciiPrefixLength(gbk) == gbk.size()) return std::string(gbk);
  const GbkTables& tables = GbkTables::Get();
  // Every byte or pair gives at most three bytes of UTF-8 (0x80 alone gives the euro sign).
  std::string out(gbk.size() * 3, '\0');
  char* put = out.data();
  std::size_t at = 0;
  while (at < gbk.size()) {
    const std::size_t ascii_end = AsciiEnd(gbk, at);
    std::memcpy(put, gbk.data() + at, ascii_end - at);
    put += ascii_end - at;
    at = ascii_end;
    if (at == gbk.size()) break;
    const auto byte = static_cast<unsigned char>(gbk[at]);
    const auto trail = at + 1 < gbk.size() ? static_cast<unsigned char>(gbk[at + 1]) : 0;
    char16_t unit;
    if (byte >= 0x81 && byte <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
      // A lead byte with a trail byte in range is one character, defined or not.
      unit = tables.DecodePair(byte, trail);
      at += 2;
    } else {
      unit = tables.DecodeSingle(byte);
      ++at;
    }
    put = unit == 0 ? (*put = '?', put + 1) : PutUtf8(unit, put);
  }
  out.resize(put - out.data());
  return out;
}

std::string Utf8ToGbk(std::string_view utf8, GbkFallback fallback) {
  std::string out;
  AppendUtf8AsGbk(utf8, fallback, out);
  return out;
}

const GbkRunMemo::Run* GbkRunMemo::Find(std::string_view run, GbkFallback fallback) const {
  if (fallback != fallback_) return nullptr;
  for (std::size_t i = 0; i < count_; ++i) {
    const Run& known = runs_[i];
    if (known.utf8_size == run.size() &&
        std::memcmp(utf8_.data() + known.utf8_at, run.data(), run.size()) == 0) {
      return &known;
    }
  }
  return nullptr;
}

void GbkRunMemo::Remember(std::string_view run, std::string_view gbk, GbkFallback fallback) {
  if (fallback != fallback_) {
    Clear();
    fallback_ = fallback;
  }
  if (count_ == kRuns || utf8_.size() + run.size() > kMaxBytes ||
      gbk_.size() + gbk.size() > kMaxBytes) {
    return;
  }
  runs_[count_++] =
      Run{static_cast<std::uint32_t>(utf8_.size()), static_cast<std::uint32_t>(run.size()),
          static_cast<std::uint32_t>(gbk_.size()), static_cast<std::uint32_t>(gbk.size())};
  utf8_.append(run);
  gbk_.append(gbk);
}

void AppendUtf8AsGbk(std::string_view utf8, GbkFallback fallback, std::string& out,
                     GbkRunMemo* memo) {
  // ASCII is the same in GBK: spans of it are copied as they are, and only the runs of other
  // bytes between them go through the table.
  std::size_t at = AsciiEnd(utf8, 0);
  out.append(utf8.data(), at);
  if (at == utf8.size()) return;
  const GbkTables& tables = GbkTables::Get();
  while (at < utf8.size()) {
    // A character never takes an ASCII byte, so decoding within the run is decoding the text.
    const std::size_t run_end = NonAsciiEnd(utf8, at);
    const std::string_view run = utf8.substr(0, run_end);
    // A run converts the same wherever it stands: nothing before or after it changes its bytes.
    const std::string_view whole_run = utf8.substr(at, run_end - at);
    const bool memorable = memo != nullptr && whole_run.size() >= GbkRunMemo::kShortest;
    const GbkRunMemo::Run* known = memorable ? memo->Find(whole_run, fallback) : nullptr;
    if (known != nullptr) {
      out.append(memo->gbk_, known->gbk_at, known->gbk_size);
      at = run_end;
    } else {
      // The longest output per input byte is an escape: 12 bytes for a 4-byte character, 6 for 2.
      const std::size_t start = out.size();
      out.resize(start + (run_end - at) * 3);
      char* put = out.data() + start;
      while (at < run_end) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(run, at, &code);
        if (length == 0) {
          *put++ = '?';  // a byte that starts no well-formed character
          ++at;
          continue;
        }
        at += length;
        const std::uint16_t gbk = tables.Encode(code);
        if (gbk >= 0x100) {
          *put++ = static_cast<char>(gbk >> 8);
          *put++ = static_cast<char>(gbk & 0xFF);
        } else if (gbk != 0) {
          *put++ = static_cast<char>(gbk);
        } else if (fallback == GbkFallback::kEscape) {
          std::string escape;
          AppendEscaped(code, &escape);
          put = std::copy(escape.begin(), escape.end(), put);
        } else {
          *put++ = '?';
        }
      }
      out.resize(static_cast<std::size_t>(put - out.data()));
      if (memorable) memo->Remember(whole_run, std::string_view(out).substr(start), fallback);
    }
    const std::size_t ascii_end = AsciiEnd(utf8, at);
    out.append(utf8.data() + at, ascii_end - at);
    at = ascii_end;
  }
}

std::string DecodeUnicodeEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t slash = text.find("\\u", at);
    if (slash == std::string_view::npos) break;
    out.append(text.substr(at, slash - at));
    const int unit = EscapeAt(text, slash);
    if (unit < 0) {
      out.append("\\u");
      at = slash + 2;
      continue;
    }
    at = slash + 6;
    if (IsHighSurrogate(unit)) {
      const int low = at < text.size() ? EscapeAt(text, at) : -1;
      if (IsLowSurrogate(low)) {
        AppendUtf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                       (static_cast<char32_t>(low) - 0xDC00),
                   &out);
        at += 6;
        continue;
      }
      AppendUtf8(kReplacement, &out);
    } else if (IsLowSurrogate(unit)) {
      AppendUtf8(kReplacement, &out);
    } else {
      AppendUtf8(static_cast<char32_t>(unit), &out);
    }
  }
  out.append(text.substr(at));
  return out;
}

std::string ResponseText(std::string_view utf8_body) {
  const std::size_t nul = utf8_body.find('\0');
  if (nul != std::string_view::npos) utf8_body = utf8_body.substr(0, nul);
  std::string out;
  out.reserve(utf8_body.size() + utf8_body.size() / 8);
  const GbkTables& tables = GbkTables::Get();
  std::size_t at = 0;
  while (at < utf8_body.size()) {
    const char c = utf8_body[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\n' || c == '\r') {
        out.append(c == '\n' ? "\\n" : "\\r");
        ++at;
        continue;
      }
      // A run of ASCII without line breaks goes as it is, at once.
      std::size_t end = at + 1;
      while (end < utf8_body.size() && static_cast<unsigned char>(utf8_body[end]) < 0x80 &&
             utf8_body[end] != '\n' && utf8_body[end] != '\r') {
        ++end;
      }
      out.append(utf8_body.substr(at, end - at));
      at = end;
      continue;
    }
    // What GBK holds stays as it is (we are UTF-8 inside); the rest is escaped so that nothing
    // is lost.
    char32_t code = 0;
    const std::size_t length = DecodeUtf8(utf8_body, at, &code);
    if (length == 0) {
      AppendEscapedUnit(static_cast<char16_t>(kReplacement), &out);
      ++at;
    } else if (tables.Encode(code) != 0) {
      out.append(utf8_body.substr(at, length));
      at += length;
    } else {
      AppendEscaped(code, &out);
      at += length;
    }
  }
  return out;
}

std::string BeautifyJson(std::string_view json) {
  // Deeper levels are written at this depth, so hostile nesting cannot blow up the output.
  constexpr int kMaxIndentLevel = 32;
  std::string out;
  out.reserve(json.size() * 2);
  int level = 0;
  const auto new_line = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(std::min(level, kMaxIndentLevel)) * 4, ' ');
  };
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto next_token = [&](std::size_t from) {
    while (from < json.size() && is_space(json[from])) ++from;
    return from;
  };
  bool after_word = false;  // last output was part of a bare word (number, literal, junk)
  std::size_t at = 0;
  while (at < json.size()) {
    const char c = json[at];
    if (is_space(c)) {
      const std::size_t next = next_token(at);
      // Two bare words are never adjacent in JSON; keep them apart in text that is not JSON.
      if (after_word && next < json.size() &&
          std::string_view("{}[],:\"").find(json[next]) == std::string_view::npos) {
        out.push_back(' ');
      }
      at = next;
      continue;
    }
    after_word = false;
    switch (c) {
      case '"': {
        std::size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, json.size());
        out.append(json.substr(at, end - at));
        at = end;
        continue;
      }
      case '{':
      case '[': {
        const std::size_t next = next_token(at + 1);
        if (next < json.size() && json[next] == (c == '{' ? '}' : ']')) {
          out.push_back(c);
          out.push_back(json[next]);
          at = next + 1;
          continue;
        }
        out.push_back(c);
        ++level;
        new_line();
        break;
      }
      case '}':
      case ']':
        if (level > 0) --level;
        new_line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        new_line();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
        after_word = true;
        break;
    }
    ++at;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(text[i + 1]) - 0xDC00),
                 &out);
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8(kReplacement, &out);
    } else {
      AppendUtf8(unit, &out);
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = kReplacement;
    const std::size_t length = DecodeUtf8(text, at, &code);
    if (length == 0) code = kReplacement;
    at += length == 0 ? 1 : length;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

}  // namespace ruda::support
