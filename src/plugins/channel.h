#pragma once

// The wire between the host and an isolated plug-in's process: frames over a stream socket, each
// a 4-byte body length, a type byte and the body. Texts inside a body are length-prefixed fields,
// so a GBK text crosses with its bytes as they are.
//
// One socket carries one call at a time: the host writes kCall and reads until kReturn, serving
// each kApi the plug-in sends meanwhile with a kAnswer. New call sockets reach the child as
// descriptors over its control socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/loader.h"

namespace ruda::plugins::channel {

enum class FrameType : std::uint8_t {
  kHello = 1,  // child -> host, once on the control socket: the load's outcome
  kCall,       // host -> child: export byte, then its fields
  kReturn,     // child -> host: the export's answer (int32)
  kApi,        // child -> host: an API command (GBK)
  kAnswer,     // host -> child: the command's result (GBK)
};

// How long a reader waiting for an answer, a return or (in the child) the next call polls before
// it sleeps.
inline constexpr std::chrono::microseconds kAnswerSpin{50};

// A body larger than this is a broken peer, not a message (a payload or a command with a picture
// in it is a few MB at most).
inline constexpr std::uint32_t kMostBody = 64u << 20;

// Writes one frame whole. False when the peer has gone (never raises SIGPIPE).
bool Write(int fd, FrameType type, std::string_view body);

// Reads frames from one socket with a buffer of its own, so a frame usually costs one read.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next frame; its body stays valid until the next call. False at the end of the stream, on
  // an error, or on a frame over kMostBody. A reader waiting for an answer the peer gives at once
  // polls for up to spin before it sleeps: two wake-ups of a sleeping thread cost more than the
  // round trip itself.
  bool Next(FrameType* type, std::string_view* body,
            std::chrono::microseconds spin = std::chrono::microseconds(0));

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // the first byte not given out yet
  std::size_t end_ = 0;    // the end of the bytes read
};

// A descriptor over a Unix socket (SCM_RIGHTS). Receive gives -1 at the end of the stream.
bool SendDescriptor(int socket, int fd);
int ReceiveDescriptor(int socket);

// Fields: a 4-byte length and the bytes.
void AppendField(std::string& out, std::string_view field);
// Takes the next field off the front of in; false when in is empty or cut short.
bool TakeField(std::string_view& in, std::string_view* field);

void AppendInt(std::string& out, std::int64_t value);
bool TakeInt(std::string_view& in, std::int64_t* value);

// kCall: an event export with its payload and arguments, or a lifecycle export with the row.
struct Call {
  Export which = Export::kInit;
  int count = 0;  // texts used
  std::array<std::string_view, 7> texts{};
};
std::string EncodeCall(Export which, const std::string_view* texts, int count);
// False for a body that is not a call of an event or lifecycle export (Bee_初始化 is the load's).
bool DecodeCall(std::string_view body, Call* call);

// kHello: what OpenPluginUnread gave (the module's failure, Bee_初始化's answer as it came, the
// export addresses in the child), and the run-log line the child's confinement left ("" when it
// is whole). The host reads the answer (ReadInitAnswerInto).
std::string EncodeHello(const LoadedPlugin& loaded, std::string_view answer,
                        std::string_view notice);
bool DecodeHello(std::string_view body, LoadedPlugin* loaded, std::string* answer,
                 std::string* notice);

}  // namespace ruda::plugins::channel
