// The wire to an isolated plug-in's process: frames come out as they went in, whatever their
// size or how they are cut, and a broken peer (a body too large, a stream cut short, a call that
// is not one) is refused rather than read on.

#include "plugins/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace ruda::plugins::channel {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  // A connected stream pair: end 0 writes, end 1 reads. CLOEXEC keeps child processes from
  // inheriting the ends.
  ChannelTest() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }
  // Tests that close an end themselves set it to -1, so it is not closed twice here.
  ~ChannelTest() override {
    for (int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ends_[2] = {-1, -1};
};

TEST_F(ChannelTest, FramesOfAnySizeArriveWholeAndInOrder) {
  // 3 << 20 is 3145728 bytes, more than a socket buffer holds, so the writer needs its own thread
  // or it would block before the reader starts.
  const std::string big(3 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(Write(ends_[0], FrameType::kApi, "一"));
    EXPECT_TRUE(Write(ends_[0], FrameType::kAnswer, ""));
    EXPECT_TRUE(Write(ends_[0], FrameType::kCall, big));
    // An embedded NUL checks that bodies are sized by their length, not by a terminator.
    EXPECT_TRUE(Write(ends_[0], FrameType::kReturn, std::string("a\0b", 3)));
  });
  Reader reader(ends_[1]);
  FrameType type{};
  std::string_view body;
  ASSERT_TRUE(reader.Next(&type, &body));
  EXPECT_EQ(type, FrameType::kApi);
  EXPECT_EQ(body, "一");
  ASSERT_TRUE(reader.Next(&type, &body));
  EXPECT_EQ(type, FrameType::kAnswer);
  EXPECT_TRUE(body.empty());
  ASSERT_TRUE(reader.Next(&type, &body));
  EXPECT_EQ(type, FrameType::kCall);
  EXPECT_EQ(body, big);
  ASSERT_TRUE(reader.Next(&type, &body));
  // This frame's type is not checked, only its three-byte body.
  EXPECT_EQ(body, std::string_view("a\0b", 3));
  writer.join();
  ::close(ends_[0]);
  ends_[0] = -1;
  // Once the writing end is closed, Next returns false instead of blocking.
  EXPECT_FALSE(reader.Next(&type, &body));
}

TEST_F(ChannelTest, ABodyTooLargeOrCutShortEndsTheReading) {
  struct Case {
    std::uint32_t length;
    std::string sent;  // after the header
  };
  // The header is a 4-byte length, copied in host byte order, followed by one type byte. The first
  // case declares one byte over kMostBody; the second declares 10 bytes but sends 3 and then
  // closes.
  for (const Case& c : {Case{kMostBody + 1, ""}, Case{10, "abc"}}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char header[5];
    std::memcpy(header, &c.length, 4);
    header[4] = static_cast<char>(FrameType::kApi);
    ASSERT_EQ(::write(pair[0], header, 5), 5);
    ASSERT_EQ(::write(pair[0], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    ::close(pair[0]);
    Reader reader(pair[1]);
    FrameType type{};
    std::string_view body;
    EXPECT_FALSE(reader.Next(&type, &body)) << c.length;
    ::close(pair[1]);
  }
}

TEST_F(ChannelTest, ADescriptorCrossesAndTheEndIsSeen) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The received descriptor is new but refers to the same pipe write end, so a byte written
  // through it arrives at pipe_ends[0].
  ASSERT_TRUE(SendDescriptor(ends_[0], pipe_ends[1]));
  const int got = ReceiveDescriptor(ends_[1]);
  ASSERT_GE(got, 0);
  ASSERT_EQ(::write(got, "z", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(pipe_ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'z');
  for (int fd : {got, pipe_ends[0], pipe_ends[1]}) ::close(fd);
  ::close(ends_[0]);
  ends_[0] = -1;
  // With the peer closed, ReceiveDescriptor returns -1.
  EXPECT_EQ(ReceiveDescriptor(ends_[1]), -1);
}

TEST(ChannelMessages, CallsAndHellosReadBackAndBrokenOnesAreRefused) {
  const std::string_view texts[] = {"{\"api\":\"1\"}", "G1", ""};
  // The decoded texts point into the body.
  const std::string body = EncodeCall(Export::kGroupMessage, texts, 3);
  Call call;
  ASSERT_TRUE(DecodeCall(body, &call));
  EXPECT_EQ(call.which, Export::kGroupMessage);
  ASSERT_EQ(call.count, 3);
  EXPECT_EQ(call.texts[1], "G1");

  // Refused inputs: a call to kInit, eight texts, a body one byte short, and a single 0xff byte.
  const std::string_view many[8] = {};
  const std::string good = EncodeCall(Export::kEnabled, texts, 1);
  for (const std::string& bad :
       {EncodeCall(Export::kInit, texts, 1), EncodeCall(Export::kGroupMessage, many, 8),
        good.substr(0, good.size() - 1), std::string("\xff", 1)}) {
    EXPECT_FALSE(DecodeCall(bad, &call));
  }

  LoadedPlugin sent;
  sent.module.failure_kind = LoadFailure::kInitFailed;
  sent.module.failure = "原因";
  // Slot 3 of the address table reads back as kUnloaded. Slots never set, such as kInit's, stay
  // absent.
  sent.module.exports.address[3] = reinterpret_cast<void*>(0x1234);
  const std::string hello = EncodeHello(sent, "{\"name\":\"名\"}", "插件进程的文件访问未受限");
  LoadedPlugin got;
  std::string answer;
  std::string notice;
  ASSERT_TRUE(DecodeHello(hello, &got, &answer, &notice));
  EXPECT_EQ(answer, "{\"name\":\"名\"}");
  EXPECT_EQ(notice, "插件进程的文件访问未受限");
  EXPECT_EQ(got.module.failure_kind, LoadFailure::kInitFailed);
  EXPECT_EQ(got.module.failure, "原因");
  EXPECT_EQ(got.module.exports.Get(Export::kUnloaded), reinterpret_cast<void*>(0x1234));
  EXPECT_FALSE(got.module.exports.Has(Export::kInit));
  // A hello must be exactly its encoded length: one byte short or one byte extra is refused.
  EXPECT_FALSE(DecodeHello(hello.substr(0, hello.size() - 1), &got, &answer, &notice));
  EXPECT_FALSE(DecodeHello(hello + "x", &got, &answer, &notice));
}

}  // namespace
}  // namespace ruda::plugins::channel
