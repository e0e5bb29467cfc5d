#pragma once

// Server-to-client WebSocket frames (RFC 6455) parsed straight out of the connection's read
// buffer: one socket read brings many frames, and a whole unfragmented message is handed over as a
// view into that buffer, without a copy. Pure: the caller reads the socket into Prepare() and
// takes items with Next(). No extension is ever negotiated, so reserved bits are errors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/protocol.h"

namespace ruda::gateway {

class FrameReader {
 public:
  enum class Kind {
    kNeedMore,  // no complete item in the buffer: read the socket again
    kMessage,   // a whole text or binary message
    kPing,
    kPong,
    kClose,  // the peer's close frame; nothing after it is read
    kError,  // the peer broke the protocol; nothing after it is read
  };

  struct Item {
    Kind kind = Kind::kNeedMore;
    bool text = false;  // kMessage: a text message (checked to be UTF-8)
    // kMessage, kPing, kPong: the payload; kClose: the reason; kError: what went wrong. Valid
    // until the next call of Next() or Prepare().
    std::string_view payload;
    // kClose: the peer's code, kNoStatus when it sent none. kError: the code to close with:
    // kProtocolError for a malformed frame, kBadPayload for a text that is not UTF-8, kTooBig for
    // a message over the bound.
    CloseCode code{};
  };

  // How many bytes one socket read may bring.
  static constexpr std::size_t kReadBytes = 64 * 1024;

  // max_message_bytes: a larger message is an error with code 1009; 0 for no bound.
  explicit FrameReader(std::size_t max_message_bytes);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Room for the next socket read (half of kReadBytes at least, or the rest of a large frame);
  // pass the count read to Commit. Invalidates the views handed out before.
  char* Prepare(std::size_t* room);
  void Commit(std::size_t count);
  // Bytes that arrived otherwise (those read past the handshake's answer).
  void Append(std::string_view bytes);

  Item Next();

  // Bytes committed and not yet taken by Next().
  std::size_t buffered() const { return end_ - begin_; }

 private:
  Item Fail(CloseCode code, std::string_view what);
  void Reserve(std::size_t total);

  const std::size_t max_message_bytes_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of the committed bytes
  std::size_t want_ = 0;   // bytes the frame at begin_ needs in all, when known and not there yet
  // A fragmented message being gathered.
  bool in_message_ = false;
  bool message_text_ = false;
  std::string message_;
  bool message_handed_ = false;  // message_ was handed out by the last Next()
  bool finished_ = false;        // a close or an error was handed out
  std::string error_;
};

// The opcode in a frame's first byte.
enum class FrameOpcode : unsigned char {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

// One final client frame carrying `payload`, masked with `mask` (first key byte in the low bits).
std::string EncodeClientFrame(FrameOpcode opcode, std::string_view payload, std::uint32_t mask);

}  // namespace ruda::gateway
