#pragma once

// Small text helpers shared by every layer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

enum class LetterKind { kAll = 0, kLower = 1, kUpper = 2 };
// Every ASCII letter of the kind, in order (used to tell ids with letters from numeric ones).
std::string LettersOf(std::string_view text, LetterKind kind = LetterKind::kAll);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Position of needle in haystack compared without regard to ASCII case, or npos.
std::size_t FindIgnoreCase(std::string_view haystack, std::string_view needle,
                           std::size_t from = 0);
std::string_view TrimBlanks(std::string_view text);  // spaces and tabs
std::string_view TrimSpaces(std::string_view text);  // spaces only
// True when text holds a carriage return or a line feed.
bool HasLineBreak(std::string_view text);
// Value of an ASCII hexadecimal digit (either case); -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}
std::string ToLowerAscii(std::string_view text);
// Splits at every occurrence of separator; empty pieces kept.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);
// The pieces Split gives, handed to visit(piece) in order without a vector; visit returns false
// to stop early.
template <typename Visit>
void ForEachPiece(std::string_view text, std::string_view separator, Visit&& visit) {
  if (separator.empty()) {
    visit(text);
    return;
  }
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    if (!visit(text.substr(start, at - start))) return;
    start = at + separator.size();
  }
}
// Leading decimal digits after at most one "-", 0 when there are none (saturates on overflow).
long long LeadingInteger(std::string_view text);
// A byte written as 1 to 3 decimal digits, or "0x" and 1 to 3 hexadecimal digits (either case),
// at most 255. False, *byte untouched, for anything else.
bool ParseByte(std::string_view text, std::uint8_t* byte);

// A message of the system with why it happened on the line below ("\r\n原因：" + reason); the
// message alone when the reason is empty. Every failure shown to the operator takes this one form,
// so the message itself stays as it always was.
std::string WithReason(std::string_view text, std::string_view reason);
// At most max_bytes of UTF-8 text, cut before a character that does not fit and then ended in
// "…"; the text itself when it fits. For quoting an outside answer inside a reason.
std::string Excerpt(std::string_view text, std::size_t max_bytes = 200);
// The text of the exception being handled, for the line a catch-all writes: what() of a
// std::exception, "unknown exception" for anything else. Only inside a catch block.
std::string CaughtText();
// What a catch-all does: hands `what` + CaughtText() to sink (a log line). Never throws: a report
// that cannot be made (out of memory) is dropped, so the catch-all cannot end its thread.
template <typename Sink>
void ReportCaught(Sink&& sink, std::string_view what) noexcept {
  try {
    sink(std::string(what) + CaughtText());
  } catch (...) {
  }
}

}  // namespace ruda::support
