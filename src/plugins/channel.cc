/*
 * Frames and fields for the socket pair between host and child. Write sends a 5-byte header (a
 * 32-bit length in host byte order, then the type byte) and the body in one sendmsg, and resumes
 * after partial writes. Reader::Next gathers bytes in its own buffer and hands out each frame as a
 * view into it. Bodies are built with AppendField and AppendInt and read back with TakeField and
 * TakeInt in the same order, which EncodeCall/DecodeCall and EncodeHello/DecodeHello each keep.
 * Descriptors for new sockets travel apart from frames, as SCM_RIGHTS data on a one-byte message.
 */
#include "plugins/channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruda::plugins::channel {
namespace {

// The length fills the first four bytes and the type the fifth, both in Write and in Reader::Next.
constexpr std::size_t kHeader = 5;
// The first allocation of a Reader's buffer; a larger frame grows it to header plus body, and it
// never shrinks.
constexpr std::size_t kFirstBuffer = 64 * 1024;

// Copies the value's bytes in the host's byte order, with no conversion.
template <typename T>
void AppendRaw(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// When fewer than sizeof(T) bytes remain, neither in nor *value is touched.
template <typename T>
bool TakeRaw(std::string_view& in, T* value) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

}  // namespace

bool Write(int fd, FrameType type, std::string_view body) {
  if (body.size() > kMostBody) return false;
  char header[kHeader];
  const auto length = static_cast<std::uint32_t>(body.size());
  std::memcpy(header, &length, sizeof(length));
  header[4] = static_cast<char>(type);
  iovec parts[2] = {{header, kHeader}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  // With an empty body only the header part is passed, so sendmsg never gets a zero-length part.
  message.msg_iovlen = body.empty() ? 1 : 2;
  std::size_t left = kHeader + body.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error, and so a false return, instead
    // of SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    left -= static_cast<std::size_t>(sent);
    // A partial write: move past what went.
    auto done = static_cast<std::size_t>(sent);
    // Advances past what was sent: e.g. with a 10-byte body and 7 bytes sent, the header part (5)
    // is used up and dropped, and the body part keeps 8 bytes starting 2 in.
    while (done > 0 && message.msg_iovlen > 0) {
      iovec& first = message.msg_iov[0];
      const std::size_t step = done < first.iov_len ? done : first.iov_len;
      first.iov_base = static_cast<char*>(first.iov_base) + step;
      first.iov_len -= step;
      done -= step;
      if (first.iov_len == 0) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

bool Reader::Next(FrameType* type, std::string_view* body, std::chrono::microseconds spin) {
  if (buffer_.empty()) buffer_.resize(kFirstBuffer);
  // need is the header size until a length is seen, then header plus length, so the buffer grows
  // only to one whole frame.
  std::size_t need = kHeader;
  const auto spin_until = std::chrono::steady_clock::now() + spin;
  bool spinning = spin.count() > 0;
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= kHeader) {
      std::uint32_t length;
      std::memcpy(&length, buffer_.data() + start_, sizeof(length));
      // Checked before any growth, so a bad length never allocates.
      if (length > kMostBody) return false;
      need = kHeader + length;
      if (have >= need) {
        *type = static_cast<FrameType>(buffer_[start_ + 4]);
        *body = std::string_view(buffer_.data() + start_ + kHeader, length);
        // The frame's bytes stay in buffer_ until the next call moves unread bytes to the front,
        // which is why the body lives only until then.
        start_ += need;
        return true;
      }
    }
    // Room for the rest: the unread bytes move to the front, and the buffer grows to the frame.
    if (start_ > 0) {
      // memmove, since the unread bytes and the front may overlap.
      std::memmove(buffer_.data(), buffer_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (buffer_.size() < need) buffer_.resize(need);
    // While spinning, recv does not block; EAGAIN keeps polling until spin_until has passed, then
    // spinning turns false and the next recv blocks.
    const ssize_t got =
        ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, spinning ? MSG_DONTWAIT : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && spinning && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      spinning = std::chrono::steady_clock::now() < spin_until;
      continue;
    }
    // 0 is the peer's end of stream.
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
}

// One byte with room for one descriptor beside it, as SCM_RIGHTS carries it.
struct DescriptorMessage {
  DescriptorMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  // message points at part and control inside this object, so a copy would point into the
  // original.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec part{&byte, 1};
  // Aligned as cmsghdr so that the header CMSG_FIRSTHDR returns is properly aligned.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

bool SendDescriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  for (;;) {
    const ssize_t written = ::sendmsg(socket, &sent.message, MSG_NOSIGNAL);
    // Success only once the single data byte has gone; the descriptor travels with it.
    if (written == 1) return true;
    if (written < 0 && errno == EINTR) continue;
    return false;
  }
}

int ReceiveDescriptor(int socket) {
  for (;;) {
    DescriptorMessage got;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec at once.
    const ssize_t read = ::recvmsg(socket, &got.message, MSG_CMSG_CLOEXEC);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&got.message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      continue;  // a byte without a descriptor: nothing to serve
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
  }
}

void AppendField(std::string& out, std::string_view field) {
  AppendRaw(out, static_cast<std::uint32_t>(field.size()));
  out.append(field);
}

bool TakeField(std::string_view& in, std::string_view* field) {
  std::uint32_t length;
  if (!TakeRaw(in, &length) || in.size() < length) return false;
  *field = in.substr(0, length);
  in.remove_prefix(length);
  return true;
}

void AppendInt(std::string& out, std::int64_t value) { AppendRaw(out, value); }

bool TakeInt(std::string_view& in, std::int64_t* value) { return TakeRaw(in, value); }

// The export number goes as an 8-byte integer, then one field for each of the first count texts.
std::string EncodeCall(Export which, const std::string_view* texts, int count) {
  std::string body;
  AppendInt(body, static_cast<int>(which));
  for (int i = 0; i < count; ++i) AppendField(body, texts[i]);
  return body;
}

bool DecodeCall(std::string_view body, Call* call) {
  std::int64_t which;
  // kInit and anything at or past kExportCount are refused.
  if (!TakeInt(body, &which) || which <= static_cast<int>(Export::kInit) || which >= kExportCount) {
    return false;
  }
  call->which = static_cast<Export>(which);
  call->count = 0;
  while (!body.empty()) {
    // More fields than texts holds (7) fail rather than overrun; the texts are views into body.
    if (call->count == static_cast<int>(call->texts.size())) return false;
    if (!TakeField(body, &call->texts[call->count])) return false;
    ++call->count;
  }
  return true;
}

// Order: failure kind, failure text, init answer, one integer per export address, notice;
// DecodeHello reads in the same order.
std::string EncodeHello(const LoadedPlugin& loaded, std::string_view answer,
                        std::string_view notice) {
  std::string body;
  AppendInt(body, static_cast<int>(loaded.module.failure_kind));
  AppendField(body, loaded.module.failure);
  AppendField(body, answer);
  for (void* address : loaded.module.exports.address) {
    AppendInt(body, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(address)));
  }
  AppendField(body, notice);
  return body;
}

bool DecodeHello(std::string_view body, LoadedPlugin* loaded, std::string* answer,
                 std::string* notice) {
  std::int64_t kind;
  // The kind must lie between 0 and kInitFailed.
  if (!TakeInt(body, &kind) || kind < 0 || kind > static_cast<int>(LoadFailure::kInitFailed)) {
    return false;
  }
  loaded->module.failure_kind = static_cast<LoadFailure>(kind);
  std::string_view text;
  if (!TakeField(body, &text)) return false;
  loaded->module.failure = text;
  if (!TakeField(body, &text)) return false;
  *answer = text;
  for (void*& address : loaded->module.exports.address) {
    std::int64_t value;
    if (!TakeInt(body, &value)) return false;
    address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
  }
  if (!TakeField(body, &text)) return false;
  *notice = text;
  // Trailing bytes make the hello invalid.
  return body.empty();
}

}  // namespace ruda::plugins::channel
