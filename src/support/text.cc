#include "support/text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ruda::support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Length of the well-formed UTF-8 character at text[at] (shortest form, no surrogates, at most
// U+10FFFF), 0 when the bytes there do not start one. *code receives the code point.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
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

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One iconv descriptor per thread and direction: descriptors keep state and must not be shared.
// Code page 936 as glibc knows it ("CP936": GBK with 0x80 as the euro sign).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of *in as it can, appending to out; *in is advanced past what was converted.
  // Returns 0 when all of it was converted, else the errno that stopped it (EILSEQ, EINVAL).
  int Convert(std::string_view* in, std::string* out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[4096];
    while (!in->empty()) {
      char* source = const_cast<char*>(in->data());
      std::size_t source_left = in->size();
      char* target = buffer;
      std::size_t target_left = sizeof buffer;
      const std::size_t result = iconv(cd_, &source, &source_left, &target, &target_left);
      const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
      out->append(buffer, target - buffer);
      in->remove_prefix(in->size() - source_left);
      if (error != 0 && error != E2BIG) return error;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

Converter& ToGbk() {
  thread_local Converter converter("CP936", "UTF-8");
  return converter;
}

Converter& FromGbk() {
  thread_local Converter converter("UTF-8", "CP936");
  return converter;
}

// Appends the GBK form of a span of well-formed UTF-8. Returns the length of the leading part
// that GBK holds (all of it on success); the character after that part is not in GBK.
std::size_t AppendGbkOfValidUtf8(std::string_view utf8, std::string* out) {
  Converter& converter = ToGbk();
  if (!converter.ok()) {
    // No converter: only the ASCII prefix can be written.
    std::size_t i = 0;
    while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
    out->append(utf8.substr(0, i));
    return i;
  }
  std::string_view rest = utf8;
  converter.Convert(&rest, out);
  return utf8.size() - rest.size();
}

// Length of the leading span of text (from at) that is well-formed UTF-8.
std::size_t ValidSpan(std::string_view text, std::size_t at) {
  std::size_t end = at;
  char32_t code;
  while (end < text.size()) {
    if (static_cast<unsigned char>(text[end]) < 0x80) {
      ++end;
      continue;
    }
    const std::size_t length = DecodeUtf8(text, end, &code);
    if (length == 0) break;
    end += length;
  }
  return end - at;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The unit of a "\uXXXX" escape at text[at], or -1 when there is none.
int EscapeAt(std::string_view text, std::size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!IsHexDigit(text[i])) return -1;
    unit = unit * 16 + HexValue(text[i]);
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool IsValidUtf8(std::string_view text) { return ValidSpan(text, 0) == text.size(); }

std::string GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  Converter& converter = FromGbk();
  std::string_view rest = gbk;
  while (!rest.empty()) {
    if (converter.ok() && converter.Convert(&rest, &out) == 0) break;
    if (!converter.ok() && static_cast<unsigned char>(rest.front()) < 0x80) {
      out.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    // An undefined sequence: a lead byte with a trail byte in range is one character, anything
    // else one byte.
    const auto lead = static_cast<unsigned char>(rest.front());
    std::size_t skip = 1;
    if (lead >= 0x81 && lead <= 0xFE && rest.size() >= 2) {
      const auto trail = static_cast<unsigned char>(rest[1]);
      if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) skip = 2;
    }
    out.push_back('?');
    rest.remove_prefix(skip);
  }
  return out;
}

std::string Utf8ToGbk(std::string_view utf8, GbkFallback fallback) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t span = ValidSpan(utf8, at);
    if (span == 0) {
      out.push_back('?');  // a byte that starts no well-formed character
      ++at;
      continue;
    }
    const std::string_view valid = utf8.substr(at, span);
    std::size_t done = 0;
    while (done < valid.size()) {
      done += AppendGbkOfValidUtf8(valid.substr(done), &out);
      if (done == valid.size()) break;
      char32_t code = 0;
      done += DecodeUtf8(valid, done, &code);
      if (fallback == GbkFallback::kEscape) {
        AppendEscaped(code, &out);
      } else {
        out.push_back('?');
      }
    }
    at += span;
  }
  return out;
}

std::string FileTextToUtf8(std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return std::string(bytes);
  }
  return GbkToUtf8(bytes);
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
  std::string scratch;
  std::size_t at = 0;
  while (at < utf8_body.size()) {
    const char c = utf8_body[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else {
        out.push_back(c);
      }
      ++at;
      continue;
    }
    // A run of well-formed non-ASCII characters: what GBK holds stays as it is (we are UTF-8
    // inside), the rest is escaped so that no character is lost.
    std::size_t end = at;
    char32_t code;
    while (end < utf8_body.size() && static_cast<unsigned char>(utf8_body[end]) >= 0x80) {
      const std::size_t length = DecodeUtf8(utf8_body, end, &code);
      if (length == 0) break;
      end += length;
    }
    if (end == at) {
      AppendEscapedUnit(static_cast<char16_t>(kReplacement), &out);
      ++at;
      continue;
    }
    const std::string_view run = utf8_body.substr(at, end - at);
    std::size_t done = 0;
    while (done < run.size()) {
      scratch.clear();
      const std::size_t held = AppendGbkOfValidUtf8(run.substr(done), &scratch);
      out.append(run.substr(done, held));
      done += held;
      if (done == run.size()) break;
      done += DecodeUtf8(run, done, &code);
      AppendEscaped(code, &out);
    }
    at = end;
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
