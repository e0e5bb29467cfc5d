/*
 * Writes log lines to a stream as tab-separated escaped fields, batched by a flusher thread of its
 * own. AppendFormatted adds text to buffer_ under lock_; Run swaps that buffer out and writes it
 * outside the lock, after a 20 ms window, or sooner once 64 KiB have piled up. A line that reaches
 * an idle flusher wakes it to start that window. The destructor sets stopping_ and joins the
 * flusher, which first writes what is left. Withheld events show kWithheldText in place of their
 * content.
 */
#include "ui/headless/console_view.h"

#include <algorithm>
#include <chrono>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ruda::ui {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;
constexpr auto kFlushEvery = std::chrono::milliseconds(20);

// Only these four bytes are escaped, so no field can carry a raw tab or line break into the
// record, and a literal backslash is doubled to stay apart from the escapes.
bool NeedsEscape(char c) { return c == '\r' || c == '\n' || c == '\t' || c == '\\'; }

// Position of the first byte at or after from that is written escaped (field.size() when none);
// sixteen bytes at a time where SSE2 is there, since most fields have none.
std::size_t NextEscape(std::string_view field, std::size_t from) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Only whole 16-byte blocks are compared here; a tail of under 16 bytes goes to the plain loop
  // below.
  while (field.size() - from >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data() + from));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)),
                     _mm_or_si128(_mm_cmpeq_epi8(chunk, tab), _mm_cmpeq_epi8(chunk, backslash)));
    const int mask = _mm_movemask_epi8(hits);
    // Bit k of mask is set when byte k matched, so the lowest set bit is the first hit: mask
    // 0x0024 gives from + 2.
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  while (from < field.size() && !NeedsEscape(field[from])) ++from;
  return from;
}

void AppendEscaped(std::string& out, std::string_view field) {
  // Plain runs are copied whole.
  std::size_t run = 0;
  // run is the start of the stretch not yet copied. For "a\tb", i is 1: "a" is copied, then "\t"
  // escaped, run becomes 2, and the last append adds "b".
  for (std::size_t i = NextEscape(field, 0); i < field.size(); i = NextEscape(field, run)) {
    out.append(field, run, i - run);
    run = i + 1;
    switch (field[i]) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      // Only a backslash is left here, since NextEscape stops at no other byte.
      default:
        out += "\\\\";
        break;
    }
  }
  out.append(field, run, std::string_view::npos);
}

// 0x00BBGGRR as a 24-bit ANSI foreground colour.
std::string ColourPrefix(std::uint32_t colour) {
  // Red is the low byte: 0x0000FF gives ESC[38;2;255;0;0m.
  return "\x1b[38;2;" + std::to_string(colour & 0xFF) + ";" + std::to_string((colour >> 8) & 0xFF) +
         ";" + std::to_string((colour >> 16) & 0xFF) + "m";
}

}  // namespace

ConsoleView::ConsoleView(std::FILE* out, bool colour, std::vector<std::string> withheld_events)
    : out_(out),
      colour_(colour),
      withheld_events_(std::move(withheld_events)),
      flusher_([this] { Run(); }) {}

ConsoleView::~ConsoleView() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  flusher_.join();
}

std::string ConsoleView::Format(const log::LogLine& line, std::string_view time) {
  std::string out;
  AppendLine(line, time, out);
  return out;
}

void ConsoleView::AppendLine(const log::LogLine& line, std::string_view time, std::string& out) {
  AppendFields(line, ShownContent(line), time, out);
}

std::string_view ConsoleView::ShownContent(const log::LogLine& line) {
  return line.console.empty() ? std::string_view(line.content) : std::string_view(line.console);
}

void ConsoleView::AppendFields(const log::LogLine& line, std::string_view content,
                               std::string_view time, std::string& out) {
  // Reserves room for the unescaped sizes and the five tabs; escapes can still make out grow.
  out.reserve(out.size() + time.size() + line.event.size() + content.size() + line.receiver.size() +
              line.nickname.size() + line.sender.size() + 8);
  AppendEscaped(out, time);
  for (const std::string* field : {&line.event, &line.receiver, &line.nickname, &line.sender}) {
    out += '\t';
    AppendEscaped(out, *field);
  }
  out += '\t';
  AppendEscaped(out, content);
}

bool ConsoleView::Withholds(const std::string& event) const {
  return std::find(withheld_events_.begin(), withheld_events_.end(), event) !=
         withheld_events_.end();
}

void ConsoleView::Format(const log::LogLine& line, std::string_view time, std::string& text) const {
  if (colour_) text += ColourPrefix(line.colour);
  // Fields in order: time, event, receiver, nickname, sender, then content.
  AppendFields(line, Withholds(line.event) ? kWithheldText : ShownContent(line), time, text);
  if (colour_) text += "\x1b[0m";
  text += '\n';
}

void ConsoleView::Append(const log::LogLine& line, int row, std::string_view time) {
  std::string text;
  Format(line, time, text);
  AppendFormatted(line, row, time, text);
}

void ConsoleView::AppendFormatted(const log::LogLine& line, int row, std::string_view time,
                                  std::string_view text) {
  // Empty text means not yet formatted. Format always ends with a line break, so the call back
  // here never comes back empty.
  if (text.empty()) return Append(line, row, time);
  bool flush_now = false;
  {
    std::lock_guard lock(lock_);
    buffer_ += text;
    // flusher_idle_ is cleared, so only the first line after an idle spell sends a wake-up.
    flush_now = buffer_.size() >= kFlushAt || flusher_idle_;
    flusher_idle_ = false;
  }
  if (flush_now) wake_.notify_one();
}

void ConsoleView::Flush() {
  std::string pending;
  {
    std::lock_guard lock(lock_);
    pending.swap(buffer_);
  }
  if (!pending.empty()) {
    std::fwrite(pending.data(), 1, pending.size(), out_);
    std::fflush(out_);
  }
}

void ConsoleView::Run() {
  // Two buffers take turns, so neither grows again from nothing after every write.
  std::string pending;
  std::unique_lock lock(lock_);
  while (true) {
    if (buffer_.empty() && !stopping_) {
      // Nothing to write: sleep until a line comes instead of waking every interval.
      flusher_idle_ = true;
      wake_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
      flusher_idle_ = false;
    }
    // Returns after 20 ms, or earlier once stopping is set or the buffer reaches 64 KiB, so lines
    // arriving meanwhile go out in one write.
    wake_.wait_for(lock, kFlushEvery, [this] { return stopping_ || buffer_.size() >= kFlushAt; });
    pending.swap(buffer_);
    // stopping_ is read under the same lock as the swap, so any line appended before the
    // destructor set it is in pending and gets written before the return.
    const bool stop = stopping_;
    lock.unlock();
    if (!pending.empty()) {
      std::fwrite(pending.data(), 1, pending.size(), out_);
      std::fflush(out_);
    }
    if (stop) return;
    // A burst of long lines would otherwise pin its buffer for good.
    if (pending.capacity() > 4 * kFlushAt) {
      std::string().swap(pending);
    } else {
      pending.clear();
    }
    lock.lock();
  }
}

}  // namespace ruda::ui
