#pragma once

// Text conversions. Inside the process every text is UTF-8; GBK (Windows code page 936) only
// where the outside world fixes it: the plug-in ABI and the files under main/ and log/.

#include <string>
#include <string_view>

namespace ruda::support {

// What UTF-8 -> GBK does with a character that GBK lacks.
enum class GbkFallback {
  kEscape,        // "\u" + four upper-case hex digits per UTF-16 unit (towards plug-ins)
  kQuestionMark,  // "?" (files)
};

bool IsValidUtf8(std::string_view text);

// Code page 936 semantics: 0x80 is the euro sign, 0x80..0xFE lead bytes, undefined sequences
// become "?".
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8, GbkFallback fallback);
// The same, appended to out (a reused buffer allocates nothing).
void AppendUtf8AsGbk(std::string_view utf8, GbkFallback fallback, std::string& out);

// Bytes read from a file under main/ or log/: taken as UTF-8 when they are valid UTF-8 (a hand edit
// in a UTF-8 editor), else as GBK. A UTF-8 byte-order mark is dropped.
std::string FileTextToUtf8(std::string_view bytes);

// Outgoing text conversion: every "\u" followed by four hex digits (either case) becomes that
// UTF-16 unit (surrogate pairs joined, a lone surrogate becomes U+FFFD); every other "\u" stays.
std::string DecodeUnicodeEscapes(std::string_view text);

// Response text conversion of a wire body: stops at the first NUL, line feed -> "\n" and carriage
// return -> "\r" as two characters each, characters that GBK can hold kept, every other character
// written as "\u" + four upper-case hex digits per UTF-16 unit. Invalid UTF-8 bytes become
// U+FFFD first.
std::string ResponseText(std::string_view utf8_body);

// Re-indents a JSON text for log display: four spaces per level, one member or element per line,
// ": " after keys. Text that is not JSON comes back re-indented as far as its brackets go.
std::string BeautifyJson(std::string_view json);

// Text of a UTF-16 unit sequence as UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace ruda::support
