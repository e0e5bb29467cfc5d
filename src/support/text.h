#pragma once

// Text conversions. Inside the process every text is UTF-8; GBK (Windows code page 936) only
// where the outside world fixes it: the plug-in ABI and the files under main/ and log/.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ruda::support {

// What UTF-8 -> GBK does with a character that GBK lacks.
enum class GbkFallback {
  kEscape,        // "\u" + four upper-case hex digits per UTF-16 unit (towards plug-ins)
  kQuestionMark,  // "?" (files)
};

bool IsValidUtf8(std::string_view text);
// Bytes before the first one >= 0x80 (text.size() for ASCII text, which is the same in GBK).
std::size_t AsciiPrefixLength(std::string_view text);

class GbkRunMemo;

// Code page 936 semantics: 0x80 is the euro sign, 0x80..0xFE lead bytes, undefined sequences
// become "?".
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8, GbkFallback fallback);
// The same, appended to out (a reused buffer allocates nothing). With a memo, a run of non-ASCII
// bytes that the memo has seen is copied from it instead of converted again, and new runs are
// remembered; the output is the same either way.
void AppendUtf8AsGbk(std::string_view utf8, GbkFallback fallback, std::string& out,
                     GbkRunMemo* memo = nullptr);

// The runs of non-ASCII bytes converted lately and their GBK. One piece of work often converts
// the same text several times (an event's content is in an export argument, in the payload and
// in the raw frame): with a memo the characters go through the table once. Owned by one thread;
// Clear() between unrelated pieces of work keeps it small.
class GbkRunMemo {
 public:
  void Clear() {
    utf8_.clear();
    gbk_.clear();
    count_ = 0;
  }

 private:
  friend void AppendUtf8AsGbk(std::string_view, GbkFallback, std::string&, GbkRunMemo*);
  struct Run {
    std::uint32_t utf8_at, utf8_size, gbk_at, gbk_size;
  };
  // Runs shorter than this convert about as fast as they compare.
  static constexpr std::size_t kShortest = 6;
  static constexpr std::size_t kRuns = 8;
  static constexpr std::size_t kMaxBytes = 16 * 1024;

  // The remembered GBK of the run, or null.
  const Run* Find(std::string_view run, GbkFallback fallback) const;
  void Remember(std::string_view run, std::string_view gbk, GbkFallback fallback);

  GbkFallback fallback_ = GbkFallback::kEscape;
  std::string utf8_;
  std::string gbk_;
  std::array<Run, kRuns> runs_{};
  std::size_t count_ = 0;
};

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
