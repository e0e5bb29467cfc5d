#include "openapi/voice.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "support/files.h"
#include "support/strings.h"
#include "support/tool.h"

namespace ruda::openapi {
namespace {

namespace fs = std::filesystem;

// The run directory holds main/setting.ini.
fs::path MainFolder(const Services& services) { return services.settings.file().parent_path(); }

bool IsExecutable(const fs::path& file) {
  return fs::is_regular_file(file) && ::access(file.c_str(), X_OK) == 0;
}

// main/ffmpeg, else an ffmpeg on the PATH (noted in the log, so that the operator knows which one
// converts); empty when there is none.
fs::path Ffmpeg(const Services& services, const CallContext& context) {
  const fs::path bundled = MainFolder(services) / "ffmpeg";
  if (IsExecutable(bundled)) return bundled;
  const char* path = ::getenv("PATH");
  for (const std::string_view folder : support::Split(path != nullptr ? path : "", ":")) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(std::string(folder)) / "ffmpeg";
    if (IsExecutable(candidate)) {
      services.run_log.Log({.event = "插件",
                            .content = "main/ffmpeg 不存在，使用系统的 " + candidate.string(),
                            .colour = log::kBlue,
                            .receiver = "-",
                            .nickname = context.plugin_name,
                            .sender = "-"});
      return candidate;
    }
  }
  return {};
}

// A folder only this user can enter (mkdtemp makes it 0700), removed with its files when the
// conversion ends, however it ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "ruda-voice-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool WriteBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

std::string ConvertVoice(const Services& services, const CallContext& context, std::string audio,
                         std::chrono::milliseconds limit) {
  const fs::path encoder = MainFolder(services) / "silk_v3_encoder";
  // Without the encoder ffmpeg is not looked for (nor noted).
  const fs::path ffmpeg = IsExecutable(encoder) ? Ffmpeg(services, context) : fs::path();
  if (ffmpeg.empty()) {
    services.run_log.Log({.event = "插件",
                          .content = "×缺少语音编码支持库，语音发送失败×",
                          .colour = log::kRed,
                          .receiver = "-",
                          .nickname = context.plugin_name,
                          .sender = "-"});
    return audio;
  }
  const ScratchFolder scratch;
  if (scratch.path().empty()) return {};
  const fs::path mp3 = scratch.path() / "voice.mp3";
  const fs::path pcm = scratch.path() / "voice.pcm";
  const fs::path silk = scratch.path() / "voice.silk";
  if (!WriteBytes(mp3, audio)) return {};
  const support::ToolResult decoded = support::RunTool(
      ffmpeg, {"-y", "-i", mp3.string(), "-f", "s16le", "-ar", "24000", "-ac", "1", pcm.string()},
      limit);
  // Without a complete PCM file there is nothing to encode.
  if (!decoded.succeeded()) return {};
  const support::ToolResult encoded =
      support::RunTool(encoder, {pcm.string(), silk.string(), "-tencent"}, limit);
  // The encoder's exit status is not looked at, only whether it ended by itself: one that was
  // killed (a crash, the limit) leaves at most part of a voice.
  if (encoded.outcome != support::ToolOutcome::kExited) return {};
  return support::ReadFileBytes(silk).value_or(std::string());
}

}  // namespace ruda::openapi
