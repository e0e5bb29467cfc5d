// ruda-plugin: the process an isolated plug-in runs in. The host starts it with the control
// socket as descriptor 3 and the API socket as 4, and these arguments:
//   --name N  --library COPY  --data DIR  --temp DIR  --row R  --memory-mb M
// It loads the working copy as the host would, reports the outcome (kHello) on the control
// socket, and then serves each call socket the host passes over it on a thread of its own.
// It ends when the host closes the control socket.
//
// The plug-in gets this process's own API entry (its address is in the init document and every
// payload): each command goes to the host, over the socket of the call it is made in, or over
// the API socket from a thread of the plug-in's own.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugins/api_entry.h"
#include "plugins/channel.h"
#include "plugins/loader.h"
#include "plugins/sandbox.h"

namespace {

using namespace ruda::plugins;

constexpr int kControl = 3;
constexpr int kApiSocket = 4;

struct Arguments {
  std::string name;
  std::filesystem::path library;
  std::filesystem::path data;
  std::filesystem::path temp;
  int row = 0;
  long long memory_mb = 0;
};

bool Parse(int argc, char** argv, Arguments* out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string_view value = argv[i + 1];
    if (key == "--name") {
      out->name = value;
    } else if (key == "--library") {
      out->library = std::string(value);
    } else if (key == "--data") {
      out->data = std::string(value);
    } else if (key == "--temp") {
      out->temp = std::string(value);
    } else if (key == "--row") {
      std::from_chars(value.data(), value.data() + value.size(), out->row);
    } else if (key == "--memory-mb") {
      std::from_chars(value.data(), value.data() + value.size(), out->memory_mb);
    } else {
      return false;
    }
  }
  return !out->library.empty();
}

// The confinement of this process, applied once the sockets to the host are up and before the
// plug-in's library is opened, while this is the process's only thread (Landlock binds the
// calling thread and those it starts): the memory limit and the sandbox (its library, the
// system's libraries, arguments.data and arguments.temp). *notice: the run-log line when the
// file rules could not be put in force.
bool Confine(const Arguments& arguments, std::string* notice) {
  if (arguments.memory_mb > 0) {
    // RLIMIT_DATA counts the memory the plug-in writes to (heap, stacks), not address space it
    // only reserves.
    const rlim_t bytes = static_cast<rlim_t>(arguments.memory_mb) << 20;
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) return false;
  }
  if (arguments.temp.empty() || arguments.data.empty()) return false;
  if (::setenv("TMPDIR", arguments.temp.c_str(), 1) != 0) return false;
  const SandboxResult result =
      ApplySandbox(RulesFor({arguments.library, arguments.data, arguments.temp}));
  *notice = LandlockNotice(result);
  return true;
}

// The call socket the calling thread serves; null on a thread of the plug-in's own.
struct Serving {
  int fd;
  channel::Reader* reader;
};
thread_local Serving* serving = nullptr;

std::mutex api_lock;
channel::Reader api_reader(kApiSocket);

// One command to the host and its answer, on the socket of fd and reader.
bool AskHost(int fd, channel::Reader& reader, std::string_view command, std::string* result) {
  if (!channel::Write(fd, channel::FrameType::kApi, command)) return false;
  channel::FrameType type{};
  std::string_view body;
  if (!reader.Next(&type, &body, channel::kAnswerSpin) || type != channel::FrameType::kAnswer) {
    return false;
  }
  result->assign(body);
  return true;
}

// The payload's "api" member names the host's entry; the plug-in gets this process's.
void OwnApiAddress(std::string& payload) {
  constexpr std::string_view kStart = "{\"api\":\"";
  if (!payload.starts_with(kStart)) return;
  const std::size_t end = payload.find('"', kStart.size());
  if (end == std::string::npos) return;
  payload.replace(kStart.size(), end - kStart.size(), ApiEntryAddressText());
}

// One call socket: calls one after another until the host closes it. The next call is polled for
// a short while before the thread sleeps: while events stream in, the host sends it on this
// socket soon after the last return, and a thread kept awake saves a wake-up on each side.
void Serve(int fd, const ExportTable* exports, const Arguments* arguments) {
  channel::Reader reader(fd);
  Serving self{fd, &reader};
  serving = &self;
  std::string payload;
  std::array<std::string, 6> texts;
  channel::FrameType type{};
  std::string_view body;
  while (reader.Next(&type, &body, channel::kAnswerSpin) && type == channel::FrameType::kCall) {
    channel::Call call;
    std::int64_t answer = 0;
    if (channel::DecodeCall(body, &call)) {
      if (call.which <= Export::kSettings) {
        int row = arguments->row;
        if (call.count > 0) {
          std::from_chars(call.texts[0].data(), call.texts[0].data() + call.texts[0].size(), row);
        }
        answer = CallLifecycle(*exports, call.which, row, arguments->name) ? 1 : 0;
      } else if (void* address = exports->Get(call.which); address != nullptr && call.count > 0) {
        // The texts are copied out of the reader's buffer (the plug-in's API calls reuse it) and
        // NUL-terminated.
        payload.assign(call.texts[0]);
        OwnApiAddress(payload);
        std::array<const char*, 6> pointers{};
        for (int i = 1; i < call.count; ++i) {
          texts[i - 1].assign(call.texts[i]);
          pointers[i - 1] = texts[i - 1].c_str();
        }
        const ExportScope scope(arguments->name, call.which);
        answer = CallEvent(address, call.count - 1, payload.c_str(), pointers);
      }
    }
    std::string reply;
    channel::AppendInt(reply, answer);
    if (!channel::Write(fd, channel::FrameType::kReturn, reply)) break;
  }
  serving = nullptr;
  ::close(fd);
}

}  // namespace

extern "C" const char* RudaPluginApi(const char* command) {
  // As the host's entry: the result stays valid until the same thread's next call.
  thread_local std::string result;
  result.clear();
  const std::string_view text = command != nullptr ? command : "";
  bool answered;
  if (serving != nullptr) {
    answered = AskHost(serving->fd, *serving->reader, text, &result);
  } else {
    std::lock_guard lock(api_lock);
    answered = AskHost(kApiSocket, api_reader, text, &result);
  }
  if (!answered) result.clear();
  return result.c_str();
}

int main(int argc, char** argv) {
  // A host that has gone shows as the end of a socket, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  if (!Parse(argc, argv, &arguments)) {
    std::fprintf(stderr, "ruda-plugin: started by ruda for an isolated plug-in, not by hand\n");
    return 2;
  }
  LoadedPlugin loaded;
  std::string answer;
  std::string notice;
  if (!Confine(arguments, &notice)) {
    loaded.module.failure_kind = LoadFailure::kNotLoadable;
    loaded.module.failure = "无法限制插件进程";
  } else {
    loaded = OpenPluginUnread(arguments.library, arguments.row, arguments.name, &answer);
  }
  // From here on the process leaves with _exit: the sandbox refuses ptrace, which a leak check at
  // a normal exit (LeakSanitizer) needs, and a plug-in's static destructors have nothing to save.
  if (!channel::Write(kControl, channel::FrameType::kHello,
                      channel::EncodeHello(loaded, answer, notice)) ||
      !loaded.ok()) {
    ::_exit(0);
  }
  const ExportTable exports = loaded.module.exports;
  for (;;) {
    const int fd = channel::ReceiveDescriptor(kControl);
    // The host has closed the control socket: it has ended this process's plug-in, or itself.
    if (fd < 0) ::_exit(0);
    std::thread(Serve, fd, &exports, &arguments).detach();
  }
}
