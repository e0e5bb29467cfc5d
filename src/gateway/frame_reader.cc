/*
 * Parses server WebSocket frames out of one growing read buffer, and builds masked client frames.
 * Prepare and Commit, or Append, add bytes between begin_ and end_. Next walks the frames from
 * begin_. It hands out control frames and unfragmented messages as views into that buffer, and
 * gathers fragments into message_. want_ links the two sides: Next stores there the full size of a
 * frame that has only partly arrived, so Prepare can make room for all of it. Once a close or an
 * error has been handed out, finished_ stops Next for good.
 */
#include "gateway/frame_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace ruda::gateway {
namespace {

constexpr CloseCode kProtocolError = CloseCode::kProtocolError;
constexpr CloseCode kBadPayload = CloseCode::kBadPayload;
constexpr CloseCode kTooBig = CloseCode::kTooBig;

// A buffer grown past this by a large frame is given back once it is empty.
constexpr std::size_t kKeepBytes = 256 * 1024;

using enum FrameOpcode;

// Codes a peer may send in a close frame.
bool IsValidCloseCode(unsigned code) {
  // Codes 1004 to 1006 are refused, as are 1014 to 2999 and anything above 4999; 1005 and 1006
  // must never appear on the wire.
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

}  // namespace

FrameReader::FrameReader(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void FrameReader::Reserve(std::size_t total) {
  if (total <= capacity_) return;
  // At least doubled, so a large frame arriving in small reads is copied a few times, not on
  // every read near its end.
  total = std::max(total, capacity_ * 2);
  // Not zeroed: only the bytes read in are ever looked at, and the pages a read does not reach
  // are never touched (an idle connection keeps a few KB of its 64 KB resident).
  auto bigger = std::make_unique_for_overwrite<char[]>(total);
  // Only the unread span is copied. Bytes before begin_ were already taken, and Prepare's rule
  // says their views are no longer valid.
  if (end_ > begin_) std::memcpy(bigger.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(bigger);
  capacity_ = total;
}

char* FrameReader::Prepare(std::size_t* room) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // An emptied buffer that grew past kKeepBytes is freed unless want_ says a frame larger than
    // one read is awaited; the next Reserve then starts again at kReadBytes.
    if (capacity_ > kKeepBytes && want_ <= kReadBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  // Half a read at least, or the rest of the frame under way.
  const std::size_t unread = end_ - begin_;
  // Example: with want_ at 200 KB and 50 KB unread, 150 KB must be free; with want_ at 0, 32 KB
  // must be free.
  const std::size_t need = std::max(kReadBytes / 2, want_ > unread ? want_ - unread : 0);
  if (capacity_ - end_ < need) {
    // Sliding the unread tail to the front costs one memmove and avoids growing the buffer when
    // the bytes already taken leave enough room.
    if (begin_ > 0 && capacity_ - unread >= need) {
      // The unread tail of the last read (part of one frame) moves to the front.
      std::memmove(buffer_.get(), buffer_.get() + begin_, unread);
      end_ = unread;
      begin_ = 0;
    } else {
      Reserve(std::max(kReadBytes, unread + need));
    }
  }
  *room = capacity_ - end_;
  return buffer_.get() + end_;
}

// A count beyond the room is clipped, so end_ never passes capacity_.
void FrameReader::Commit(std::size_t count) { end_ += std::min(count, capacity_ - end_); }

// Loops because Prepare may offer less room than the bytes need; each pass may grow or slide the
// buffer.
void FrameReader::Append(std::string_view bytes) {
  std::size_t room = 0;
  while (!bytes.empty()) {
    char* at = Prepare(&room);
    const std::size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

// The reason is kept in error_ so the item's view stays valid, and finished_ makes every later
// Next return kNeedMore.
FrameReader::Item FrameReader::Fail(CloseCode code, std::string_view what) {
  finished_ = true;
  error_ = what;
  Item item;
  item.kind = Kind::kError;
  item.code = code;
  item.payload = error_;
  return item;
}

FrameReader::Item FrameReader::Next() {
  // The gathered message handed out last time is cleared only now, so its view stays valid until
  // this call.
  if (message_handed_) {
    message_handed_ = false;
    message_.clear();
    if (message_.capacity() > kKeepBytes) message_.shrink_to_fit();
  }
  if (finished_) return {};
  for (;;) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.get()) + begin_;
    const std::size_t available = end_ - begin_;
    // Two bytes hold the shortest header; the extended lengths check again once their size is
    // known.
    if (available < 2) return {};
    const bool fin = (p[0] & 0x80) != 0;
    const auto opcode = static_cast<FrameOpcode>(p[0] & 0x0F);
    if ((p[0] & 0x70) != 0) return Fail(kProtocolError, "reserved bits set");
    // Server frames are unmasked, so no masking key is ever parsed.
    if ((p[1] & 0x80) != 0) return Fail(kProtocolError, "masked frame from the server");
    std::size_t header = 2;
    std::uint64_t length = p[1] & 0x7F;
    if (length == 126) {
      header = 4;
      if (available < header) return {};
      length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      // A 16-bit length under 126 would have fit in the first length field, so 0x7E 0x00 0x7D
      // (125) is refused.
      if (length < 126) return Fail(kProtocolError, "length not in its shortest form");
    } else if (length == 127) {
      header = 10;
      if (available < header) return {};
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
      if (length >> 63) return Fail(kProtocolError, "length out of range");
      if (length <= 0xFFFF) return Fail(kProtocolError, "length not in its shortest form");
    }
    // Bit 0x08 marks opcodes 8 to 15 as control frames.
    const bool control = (p[0] & 0x08) != 0;
    if (control) {
      if (opcode != kClose && opcode != kPing && opcode != kPong) {
        return Fail(kProtocolError, "unknown opcode");
      }
      if (!fin) return Fail(kProtocolError, "fragmented control frame");
      if (length > 125) return Fail(kProtocolError, "control frame too long");
    } else {
      if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
        return Fail(kProtocolError, "unknown opcode");
      }
      if (opcode == kContinuation && !in_message_) {
        return Fail(kProtocolError, "continuation frame without a message");
      }
      if (opcode != kContinuation && in_message_) {
        return Fail(kProtocolError, "new message inside a fragmented one");
      }
      const std::uint64_t gathered = in_message_ ? message_.size() : 0;
      // Subtracting instead of adding cannot overflow, and gathered stays within the bound because
      // earlier fragments passed this check. The frame is refused before its payload is buffered.
      // Example: with a 1 MB bound and 900 KB gathered, a 200 KB fragment fails.
      if (max_message_bytes_ != 0 && length > max_message_bytes_ - gathered) {
        return Fail(kTooBig, "message too big");
      }
    }
    // Nothing is consumed, so the header is parsed again after the next read; want_ lets Prepare
    // reserve room for the whole frame.
    if (available - header < length) {
      want_ = header + static_cast<std::size_t>(length);
      return {};
    }
    want_ = 0;
    const std::string_view payload(buffer_.get() + begin_ + header,
                                   static_cast<std::size_t>(length));
    // The payload view points into buffer_, which a later Prepare may move or free.
    begin_ += header + payload.size();

    Item item;
    item.payload = payload;
    switch (opcode) {
      case kPing:
        item.kind = Kind::kPing;
        return item;
      case kPong:
        item.kind = Kind::kPong;
        return item;
      case kClose: {
        // A close payload is either empty or starts with a two-byte code.
        if (payload.size() == 1) return Fail(kProtocolError, "close frame of one byte");
        item.kind = Kind::kClose;
        item.code = CloseCode::kNoStatus;
        if (payload.size() >= 2) {
          const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
          const unsigned code = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
          if (!IsValidCloseCode(code)) return Fail(kProtocolError, "invalid close code");
          item.code = static_cast<CloseCode>(code);
          item.payload = payload.substr(2);
          if (!support::IsValidUtf8(item.payload)) return Fail(kBadPayload, "invalid UTF-8");
        }
        finished_ = true;
        return item;
      }
      default:
        break;
    }
    // An unfragmented message is handed out straight from buffer_ with no copy; a first fragment
    // starts message_ instead.
    if (opcode != kContinuation) {
      if (fin) {
        if (opcode == kText && !support::IsValidUtf8(payload)) {
          return Fail(kBadPayload, "invalid UTF-8");
        }
        item.kind = Kind::kMessage;
        item.text = opcode == kText;
        return item;
      }
      in_message_ = true;
      message_text_ = opcode == kText;
      message_.assign(payload);
      // The loop looks for the next fragment among the buffered bytes. A control frame found in
      // between is handed out while in_message_ stays set.
      continue;
    }
    message_.append(payload);
    if (!fin) continue;
    in_message_ = false;
    // UTF-8 is checked over the whole message, since one character may straddle two fragments.
    if (message_text_ && !support::IsValidUtf8(message_)) return Fail(kBadPayload, "invalid UTF-8");
    message_handed_ = true;
    item.kind = Kind::kMessage;
    item.text = message_text_;
    item.payload = message_;
    return item;
  }
}

// Every frame is final and carries the mask bit that client frames need. Reserving 14 bytes covers
// the largest header: 2 + 8 + a 4-byte key.
std::string EncodeClientFrame(FrameOpcode opcode, std::string_view payload, std::uint32_t mask) {
  const std::size_t n = payload.size();
  std::string frame;
  frame.reserve(14 + n);
  frame.push_back(static_cast<char>(0x80 | static_cast<unsigned>(opcode)));
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
  }
  char key[4];
  // Key byte i holds bits 8i to 8i+7 of mask, so mask 0x04030201 gives the key bytes 01 02 03 04.
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>((mask >> (8 * i)) & 0xFF);
  frame.append(key, 4);
  const std::size_t start = frame.size();
  frame.resize(start + n);
  char* out = frame.data() + start;
  // Payload byte i is XORed with key[i mod 4].
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(payload[i] ^ key[i & 3]);
  return frame;
}

}  // namespace ruda::gateway
