/*
 * Implements the shared text helpers: ASCII case-insensitive comparison and search, trimming,
 * splitting, integer and byte parsing, UTF-8-aware excerpts and message joining. Case is folded
 * only for A–Z and a–z, so bytes of multibyte UTF-8 text pass through untouched. No function keeps
 * state between calls. FindIgnoreCase builds on EqualsIgnoreCase, and ParseByte builds on
 * HexDigitValue from the header.
 */
#include "support/strings.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

namespace ruda::support {
namespace {

// Every byte outside A–Z, including UTF-8 bytes at or above 0x80, is returned unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string LettersOf(std::string_view text, LetterKind kind) {
  std::string letters;
  for (char c : text) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    // kAll keeps both cases, kLower drops uppercase and kUpper drops lowercase; for example "aB3c"
    // with kLower gives "ac".
    if ((lower && kind != LetterKind::kUpper) || (upper && kind != LetterKind::kLower)) {
      letters.push_back(c);
    }
  }
  return letters;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, std::size_t from) {
  // The test is written as a subtraction so that from plus the needle's size cannot overflow; from
  // equal to the size with an empty needle still returns from.
  if (from > haystack.size() || needle.size() > haystack.size() - from) {
    return std::string_view::npos;
  }
  if (needle.empty()) return from;
  // Only positions whose first character matches (in either case) are compared in full; memchr
  // finds them, each case's next position kept until it has been tried.
  const char lower = LowerAscii(needle.front());
  const char upper = UpperAscii(needle.front());
  const std::string_view rest = needle.substr(1);
  // A match must start no later than size minus the needle's size; for haystack "abcde" and needle
  // "cd", end is 4, so positions 0 to 3 are tried.
  const std::size_t end = haystack.size() - needle.size() + 1;  // candidates lie before end
  const auto next = [&](char c, std::size_t at) {
    const void* found = at < end ? std::memchr(haystack.data() + at, c, end - at) : nullptr;
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) -
                                                       haystack.data())
                            : std::string_view::npos;
  };
  std::size_t next_lower = next(lower, from);
  // A first character that is not a letter has one case only, so only one scan runs.
  std::size_t next_upper = upper == lower ? std::string_view::npos : next(upper, from);
  for (;;) {
    // The smaller pending position is tried first, so the leftmost match is the one returned.
    const std::size_t i = std::min(next_lower, next_upper);
    if (i == std::string_view::npos) return i;
    if (EqualsIgnoreCase(haystack.substr(i + 1, rest.size()), rest)) return i;
    if (i == next_lower) {
      next_lower = next(lower, i + 1);
    } else {
      next_upper = next(upper, i + 1);
    }
  }
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool HasLineBreak(std::string_view text) {
  // Two vectorised searches; find_first_of would look up every character in the set in turn.
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // An empty separator gives the whole text as one piece instead of matching at every position.
  if (separator.empty()) {
    pieces.push_back(text);
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The tail after the last separator is always added, so "a,,b" split at "," gives "a", "", "b".
  pieces.push_back(text.substr(start));
  return pieces;
}

long long LeadingInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Accumulated as a negative number so that the most negative value fits.
  constexpr long long kMin = std::numeric_limits<long long>::min();
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    // This is checked before multiplying, so that value * 10 - digit cannot go below the minimum;
    // past it, the result saturates.
    if (value < (kMin + digit) / 10) {
      value = kMin;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Negating the minimum would overflow, so a positive overflow becomes the maximum; "12x" builds
  // -12 and returns 12.
  return value == kMin ? std::numeric_limits<long long>::max() : -value;
}

std::string WithReason(std::string_view text, std::string_view reason) {
  std::string joined(text);
  if (reason.empty()) return joined;
  joined += "\r\n原因：";
  joined += reason;
  return joined;
}

std::string CaughtText() {
  // Rethrowing with no active exception would call std::terminate, so that case is answered first.
  if (!std::current_exception()) return "no exception";
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string Excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back to the first byte of a character (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string cut(text.substr(0, end));
  cut += "…";
  return cut;
}

bool ParseByte(std::string_view text, std::uint8_t* byte) {
  int base = 10;
  // The size must be above 2, so "0x" alone stays decimal and fails on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Allowing at most three digits keeps the value at or below 999 (decimal) or 0xFFF (hex) before
  // the 255 check.
  if (text.empty() || text.size() > 3) return false;
  int value = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0 || digit >= base) return false;
    value = value * base + digit;
  }
  if (value > 255) return false;
  *byte = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace ruda::support
