/*
 * Tests FrameReader and EncodeClientFrame. FrameReader parses the server side of a WebSocket
 * stream from a buffer that callers fill through Prepare and Commit, or through Append, and then
 * drain with Next. EncodeClientFrame builds masked client frames. Helpers here build server frames
 * byte by byte and render each item as one line of text. A table of cases is fed whole, one byte
 * at a time and in reads of seven, and each way must give the same items. Other tests check that
 * payloads point into the read buffer and that appended bytes come before the first read.
 */
#include "gateway/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ruda::gateway {
namespace {

// A server frame: first byte (FIN, reserved bits, opcode) as given, length in its shortest form,
// unmasked unless a mask key is given.
std::string Frame(unsigned char first, std::string_view payload, bool masked = false) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // A length under 126 fits in the second byte. Up to 65535, it follows a 126 marker as two
  // big-endian bytes, and anything larger follows 127 as eight bytes. For example, 200 gives 0x7E
  // 0x00 0xC8.
  if (n < 126) {
    frame.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  if (masked) frame.append(4, '\0');  // a zero key leaves the payload as it is
  frame.append(payload);
  return frame;
}

constexpr unsigned char kFin = 0x80;
// kFin is the final-fragment bit. The opcodes are those of RFC 6455: 1 text, 2 binary, 8 close, 9
// ping and 10 pong.
std::string Text(std::string_view s) { return Frame(kFin | 1, s); }
std::string Binary(std::string_view s) { return Frame(kFin | 2, s); }
std::string Ping(std::string_view s) { return Frame(kFin | 9, s); }
std::string Pong(std::string_view s) { return Frame(kFin | 10, s); }
std::string Close(int code, std::string_view reason) {
  // The close code goes as two big-endian bytes ahead of the reason, so 4009 is written 0x0F 0xA9.
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Frame(kFin | 8, body + std::string(reason));
}

// Each item as one line: "text:..", "binary:..", "ping:..", "pong:..", "close:CODE:REASON",
// "error:CODE".
std::string Describe(const FrameReader::Item& item) {
  using Kind = FrameReader::Kind;
  switch (item.kind) {
    case Kind::kMessage:
      return (item.text ? "text:" : "binary:") + std::string(item.payload);
    case Kind::kPing:
      return "ping:" + std::string(item.payload);
    case Kind::kPong:
      return "pong:" + std::string(item.payload);
    case Kind::kClose:
      return "close:" + std::to_string(static_cast<int>(item.code)) + ":" + std::string(item.payload);
    case Kind::kError:
      return "error:" + std::to_string(static_cast<int>(item.code));
    case Kind::kNeedMore:
      break;
  }
  return "need-more";
}

// Feeds `bytes` in reads of at most `chunk` bytes, taking every item after each read.
std::vector<std::string> Feed(const std::string& bytes, std::size_t chunk,
                              std::size_t max_message = 1 << 20) {
  FrameReader reader(max_message);
  std::vector<std::string> items;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t room = 0;
    char* into = reader.Prepare(&room);
    // Prepare must always offer at least half a read of room, whatever is still buffered.
    EXPECT_GE(room, FrameReader::kReadBytes / 2);
    const std::size_t n = std::min({room, chunk, bytes.size() - at});
    std::memcpy(into, bytes.data() + at, n);
    reader.Commit(n);
    at += n;
    // Next is drained until kNeedMore after every read, so an item split across reads appears only
    // once it is complete.
    for (auto item = reader.Next(); item.kind != FrameReader::Kind::kNeedMore;
         item = reader.Next()) {
      items.push_back(Describe(item));
    }
  }
  return items;
}

TEST(FrameReaderTest, CasesAgreeWhateverTheReadSizes) {
  // 200 KiB is more than one read can hold, so this frame must be gathered over several reads.
  const std::string big(200 * 1024, 'b');  // larger than one read
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> items;
    std::size_t max_message = 1 << 20;
  };
  // Errors carry RFC 6455 close codes. 1002 covers protocol faults: masked server frames, reserved
  // bits, unknown opcodes, stray continuations, fragmented or oversized control frames, and
  // lengths not in their shortest form. 1007 means text that is not UTF-8, checked across
  // fragments, and 1009 a message that passes max_message, here 16 bytes counted over its
  // fragments. A close without a body reports 1005, which is refused when sent as a code. No frame
  // after an error or a close is returned.
  const std::vector<Case> cases = {
      {"text and binary",
       Text("{\"op\":10}") + Binary(std::string_view("\xff\x00", 2)),
       {"text:{\"op\":10}", std::string("binary:\xff\x00", 9)}},
      {"empty text", Text(""), {"text:"}},
      {"16-bit and 64-bit lengths",
       Text(std::string(200, 'm')) + Text(std::string(70000, 'l')),
       {"text:" + std::string(200, 'm'), "text:" + std::string(70000, 'l')}},
      {"a frame larger than a read", Text(big) + Text("after"), {"text:" + big, "text:after"}},
      {"fragmented", Frame(1, "he") + Frame(0, "ll") + Frame(kFin, "o"), {"text:hello"}},
      {"ping and pong between fragments",
       Frame(2, "a") + Ping("p") + Frame(0, "b") + Pong("") + Frame(kFin, "c"),
       {"ping:p", "pong:", "binary:abc"}},
      {"a character split between fragments",
       Frame(1, "\xc3") + Frame(kFin, "\xa9"),
       {"text:\xc3\xa9"}},
      {"close with code and reason",
       Text("x") + Close(4009, "session timed out") + Text("late"),
       {"text:x", "close:4009:session timed out"}},
      {"close without a body", Frame(kFin | 8, ""), {"close:1005:"}},
      {"masked server frame",
       Text("ok") + Frame(kFin | 1, "x", /*masked=*/true) + Text("late"),
       {"text:ok", "error:1002"}},
      {"reserved bit", Frame(kFin | 0x40 | 1, "x"), {"error:1002"}},
      {"unknown opcode", Frame(kFin | 3, "x"), {"error:1002"}},
      {"continuation without a message", Frame(kFin, "x"), {"error:1002"}},
      {"new message inside a fragmented one", Frame(1, "a") + Text("b"), {"error:1002"}},
      {"fragmented ping", Frame(9, "p"), {"error:1002"}},
      {"ping too long", Ping(std::string(126, 'p')), {"error:1002"}},
      {"close of one byte", Frame(kFin | 8, "\x03"), {"error:1002"}},
      {"close with a reserved code", Close(1005, ""), {"error:1002"}},
      {"length not in its shortest form", std::string("\x81\x7e\x00\x05hello", 9), {"error:1002"}},
      {"text that is not UTF-8", Text("ok") + Text("{\"op\":\xff}"), {"text:ok", "error:1007"}},
      {"fragments that are not UTF-8", Frame(1, "\xc3") + Frame(kFin, "x"), {"error:1007"}},
      {"binary need not be UTF-8", Binary("\xff"), {"binary:\xff"}},
      {"at the bound", Text(std::string(16, 's')), {"text:" + std::string(16, 's')}, 16},
      {"over the bound", Text("x") + Text(std::string(17, 's')), {"text:x", "error:1009"}, 16},
      {"fragments over the bound",
       Frame(1, std::string(10, 'a')) + Frame(kFin, std::string(7, 'b')),
       {"error:1009"},
       16},
  };
  for (const Case& c : cases) {
    // The case runs in one read, in reads of one byte and in reads of seven, which cut headers and
    // UTF-8 sequences at different points.
    for (const std::size_t chunk : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(Feed(c.bytes, chunk, c.max_message), c.items);
    }
  }
}

TEST(FrameReaderTest, ManyFramesFromOneReadAreViewsIntoTheReadBuffer) {
  std::string bytes;
  for (int i = 0; i < 500; ++i) bytes += Text("{\"op\":0,\"s\":" + std::to_string(i) + "}");
  // All 500 frames fit in one read, so every payload must point inside the bytes copied into it.
  ASSERT_LT(bytes.size(), FrameReader::kReadBytes / 2);
  FrameReader reader(1 << 20);
  std::size_t room = 0;
  char* into = reader.Prepare(&room);
  std::memcpy(into, bytes.data(), bytes.size());
  reader.Commit(bytes.size());
  for (int i = 0; i < 500; ++i) {
    const FrameReader::Item item = reader.Next();
    ASSERT_EQ(item.kind, FrameReader::Kind::kMessage);
    EXPECT_EQ(item.payload, "{\"op\":0,\"s\":" + std::to_string(i) + "}");
    EXPECT_GE(item.payload.data(), into);
    EXPECT_LE(item.payload.data() + item.payload.size(), into + bytes.size());
  }
  EXPECT_EQ(reader.Next().kind, FrameReader::Kind::kNeedMore);
  // Once every frame has been taken, nothing stays in the buffer.
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReaderTest, BytesAppendedBeforeTheFirstReadComeFirst) {
  FrameReader reader(1 << 20);
  const std::string hello = Text("{\"op\":10}");
  const std::string next = Text("{\"op\":11}");
  // The appended bytes are a hello frame and the first three bytes of the next one, and they are
  // parsed before anything committed later.
  reader.Append(hello + next.substr(0, 3));
  EXPECT_EQ(Describe(reader.Next()), "text:{\"op\":10}");
  EXPECT_EQ(reader.Next().kind, FrameReader::Kind::kNeedMore);
  std::size_t room = 0;
  char* into = reader.Prepare(&room);
  std::memcpy(into, next.data() + 3, next.size() - 3);
  reader.Commit(next.size() - 3);
  EXPECT_EQ(Describe(reader.Next()), "text:{\"op\":11}");
}

TEST(FrameReaderTest, ClientFramesAreFinalMaskedAndCarryThePayload) {
  const std::uint32_t mask = 0x44332211;
  // These sizes sit on both sides of each length form: 125 and 126 cross into the 16-bit form, and
  // 65535 and 65536 cross into the 64-bit form.
  for (const std::size_t n : {0, 5, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = EncodeClientFrame(FrameOpcode::kText, payload, mask);
    ASSERT_GE(frame.size(), 6u);
    // 0x81 is the final-fragment bit with the text opcode.
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    EXPECT_TRUE(static_cast<unsigned char>(frame[1]) & 0x80);
    const unsigned len7 = static_cast<unsigned char>(frame[1]) & 0x7F;
    const std::size_t header = len7 < 126 ? 2 : len7 == 126 ? 4 : 10;
    EXPECT_EQ(len7, n < 126 ? n : n <= 0xFFFF ? 126u : 127u);
    ASSERT_EQ(frame.size(), header + 4 + n);
    // The mask key is written least significant byte first, so 0x44332211 appears as 11 22 33 44.
    EXPECT_EQ(frame.substr(header, 4), "\x11\x22\x33\x44");
    std::string unmasked = frame.substr(header + 4);
    // XOR with key byte i mod 4 undoes the mask.
    for (std::size_t i = 0; i < n; ++i) unmasked[i] ^= frame[header + (i & 3)];
    EXPECT_EQ(unmasked, payload);
  }
}

}  // namespace
}  // namespace ruda::gateway
