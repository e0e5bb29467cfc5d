// probe: a plug-in for tests. It records every export call it receives (export name, arguments,
// converted to UTF-8) as one JSON line appended to the file named by RUDA_PROBE_FILE, and is
// steered through the environment (read at every call):
//
//   RUDA_PROBE_NAME_<name>      the name Bee_初始化 reports (default: the compiled name)
//   RUDA_PROBE_ANSWER[_<name>]  "1": the event exports answer 1 (the per-name one wins)
//   RUDA_PROBE_COMMANDS[_<name>] API commands, one per line, run on Bee_初始化 and on every
//                               message; "$PLUGIN_ID" stands for the caller's plugin_id and
//                               "$MSG_ID" for the event's msg_id. Each
//                               command and its result are recorded as an "api" line.
//   RUDA_PROBE_BLOCK_MS[_<name>] the event exports return only this many milliseconds after
//                               recording their call (a plug-in that hangs)
//   RUDA_PROBE_INIT_MS[_<name>] Bee_初始化 returns only this many milliseconds after recording
//                               its call (a plug-in slow to load)
//   RUDA_PROBE_ENABLE_MS[_<name>] the same for Bee_插件被启用, which then records its return as
//                               the export "Bee_插件被启用/返回"
//   RUDA_PROBE_CRASH[_<name>]   "1": the event exports crash (SIGSEGV) after recording their call;
//                               "init": Bee_初始化 does
//   RUDA_PROBE_READ[_<name>]    files, one per line, Bee_插件被启用 reads; each is recorded as a
//                               "read" line with the file's bytes, or "errno N" when it could not
//                               be opened or read
//
// <name> is the compiled name (PROBE_NAME), so several probes built from this file can be told
// apart in one process.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bee_plugin.h"

#ifndef PROBE_NAME
#define PROBE_NAME "probe"
#endif

namespace {

std::string Convert(std::string_view text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  std::vector<char> input(text.begin(), text.end());
  char* in = input.data();
  size_t in_left = input.size();
  char buffer[4096];
  while (in_left > 0) {
    char* out_at = buffer;
    size_t out_left = sizeof(buffer);
    const size_t done = iconv(cd, &in, &in_left, &out_at, &out_left);
    out.append(buffer, out_at - buffer);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      out += '?';  // an undefined byte: skip it
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

std::string ToUtf8(const char* gbk) { return gbk ? Convert(gbk, "UTF-8", "CP936") : ""; }
std::string ToGbk(std::string_view utf8) { return Convert(utf8, "CP936", "UTF-8"); }

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// The per-name variable when set, else the common one.
std::string Setting(const std::string& base) {
  std::string value = Env(base + "_" PROBE_NAME);
  return value.empty() ? Env(base) : value;
}

std::string Name() {
  std::string name = Env("RUDA_PROBE_NAME_" PROBE_NAME);
  return name.empty() ? PROBE_NAME : name;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void Write(const std::string& line) {
  const std::string file = Env("RUDA_PROBE_FILE");
  if (file.empty()) return;
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write per line, so lines of concurrent calls never mix.
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void Record(std::string_view export_name, std::initializer_list<const char*> arguments) {
  std::string line =
      "{\"plugin\":" + Quote(Name()) + ",\"export\":" + Quote(export_name) + ",\"args\":[";
  bool first = true;
  for (const char* argument : arguments) {
    if (!first) line += ',';
    first = false;
    line += Quote(ToUtf8(argument));
  }
  Write(line + "]}");
}

void RunCommands(const char* document) {
  const std::string commands = Setting("RUDA_PROBE_COMMANDS");
  if (commands.empty()) return;
  char api_text[32];
  char plugin_id[32];
  if (!bee_json_member(document, "api", api_text, sizeof(api_text))) return;
  if (!bee_json_member(document, "plugin_id", plugin_id, sizeof(plugin_id))) plugin_id[0] = 0;
  char msg_id[256];
  if (!bee_json_member(document, "msg_id", msg_id, sizeof(msg_id))) msg_id[0] = 0;
  const BeeApiEntry api = bee_api_from_text(api_text);
  if (api == nullptr) return;
  std::size_t start = 0;
  while (start <= commands.size()) {
    std::size_t end = commands.find('\n', start);
    if (end == std::string::npos) end = commands.size();
    std::string command = commands.substr(start, end - start);
    start = end + 1;
    if (command.empty()) continue;
    for (std::size_t at; (at = command.find("$PLUGIN_ID")) != std::string::npos;) {
      command.replace(at, 10, plugin_id);
    }
    for (std::size_t at; (at = command.find("$MSG_ID")) != std::string::npos;) {
      command.replace(at, 7, msg_id);
    }
    const std::string result = ToUtf8(api(ToGbk(command).c_str()));
    Write("{\"plugin\":" + Quote(Name()) + ",\"export\":\"api\",\"command\":" + Quote(command) +
          ",\"result\":" + Quote(result) + "}");
  }
}

void ReadFiles() {
  const std::string files = Setting("RUDA_PROBE_READ");
  std::size_t start = 0;
  while (start < files.size()) {
    std::size_t end = files.find('\n', start);
    if (end == std::string::npos) end = files.size();
    const std::string file = files.substr(start, end - start);
    start = end + 1;
    if (file.empty()) continue;
    std::string result;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = "errno " + std::to_string(errno);
    } else {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) result.append(buffer, got);
      if (got < 0) result = "errno " + std::to_string(errno);
      ::close(fd);
    }
    Write("{\"plugin\":" + Quote(Name()) + ",\"export\":\"read\",\"path\":" + Quote(file) +
          ",\"result\":" + Quote(result) + "}");
  }
}

// What every event export does after recording its call.
int32_t Answer() {
  if (Setting("RUDA_PROBE_CRASH") == "1") ::raise(SIGSEGV);
  const long block_ms = std::atol(Setting("RUDA_PROBE_BLOCK_MS").c_str());
  if (block_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(block_ms));
  return Setting("RUDA_PROBE_ANSWER") == "1" ? 1 : 0;
}

// Bee_初始化 runs on the host's lifecycle thread only, one call at a time. (Not thread_local:
// LeakSanitizer's thread walk trips over dynamic TLS of dlopen'ed modules.)
std::string g_init_answer;

}  // namespace

extern "C" {

const char* bee_init(const char* document) {
  Record("Bee_初始化", {document});
  if (Setting("RUDA_PROBE_CRASH") == "init") ::raise(SIGSEGV);
  const long init_ms = std::atol(Setting("RUDA_PROBE_INIT_MS").c_str());
  if (init_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(init_ms));
  RunCommands(document);
  g_init_answer = ToGbk("{\"name\":" + Quote(Name()) +
                        ",\"ver\":\"1.0\",\"author\":\"ruda\",\"text\":\"探针\"}");
  return g_init_answer.c_str();
}

int32_t bee_enabled(const char* document) {
  Record("Bee_插件被启用", {document});
  ReadFiles();
  const long enable_ms = std::atol(Setting("RUDA_PROBE_ENABLE_MS").c_str());
  if (enable_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(enable_ms));
    Record("Bee_插件被启用/返回", {});
  }
  return 0;
}

int32_t bee_disabled(const char* document) {
  Record("Bee_插件被禁用", {document});
  return 0;
}

int32_t bee_unloaded(const char* document) {
  Record("Bee_插件被卸载", {document});
  return 0;
}

int32_t bee_settings(const char* document) {
  Record("Bee_插件设置", {document});
  return 0;
}

int32_t bee_channel_message(const char* payload, const char* guild_id, const char* channel_id,
                            const char* form_id, const char* msg, const char* msg_id) {
  Record("Bee_收到频道消息", {payload, guild_id, channel_id, form_id, msg, msg_id});
  RunCommands(payload);
  return Answer();
}

int32_t bee_channel_event(const char* payload, const char* guild_id, const char* channel_id,
                          const char* form_id, const char* operator_id, const char* event_type,
                          const char* msg) {
  Record("Bee_收到频道事件",
         {payload, guild_id, channel_id, form_id, operator_id, event_type, msg});
  return Answer();
}

int32_t bee_channel_direct(const char* payload, const char* guild_id, const char* channel_id,
                           const char* form_id, const char* msg, const char* msg_id) {
  Record("Bee_收到频道私信", {payload, guild_id, channel_id, form_id, msg, msg_id});
  RunCommands(payload);
  return Answer();
}

int32_t bee_common_event(const char* payload, const char* group_id, const char* form_id,
                         const char* operator_id, const char* event_type, const char* msg) {
  Record("Bee_收到通常事件", {payload, group_id, form_id, operator_id, event_type, msg});
  return Answer();
}

int32_t bee_private_message(const char* payload, const char* form_id, const char* msg,
                            const char* msg_id) {
  Record("Bee_收到私聊消息", {payload, form_id, msg, msg_id});
  RunCommands(payload);
  return Answer();
}

int32_t bee_group_message(const char* payload, const char* group_id, const char* form_id,
                          const char* msg, const char* msg_id) {
  Record("Bee_收到群聊消息", {payload, group_id, form_id, msg, msg_id});
  RunCommands(payload);
  return Answer();
}

}  // extern "C"
