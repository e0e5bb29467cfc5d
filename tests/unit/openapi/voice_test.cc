#include "openapi/voice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "openapi/media.h"
#include "openapi_fixture.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/tool.h"

namespace ruda::openapi {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the two tools: each records its arguments (one per line) next to itself.
constexpr const char* kFfmpeg = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/ffmpeg.args"
stat -c %a "$(dirname "$3")" > "$here/scratch.mode"
for a; do last=$a; done
printf PCM > "$last"
)sh";
constexpr const char* kEncoder = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/encoder.args"
{ printf SILK:; cat "$1"; } > "$2"
)sh";

class VoiceTest : public testing::OpenApiFixture {
 protected:
  // The folder holding setting.ini, which is where these tests put the tools ConvertVoice looks
  // for first.
  fs::path Main() const { return settings_.file().parent_path(); }
  // Overwrites any earlier script of that name and sets owner read, write and execute, since the
  // tool can only run if it is executable.
  void Tool(const char* name, const std::string& script) {
    const fs::path file = Main() / name;
    std::ofstream(file) << script;
    fs::permissions(file, fs::perms::owner_all);
  }
  std::string Recorded(const char* name) const {
    return support::ReadFileBytes(Main() / name).value_or("");
  }
};

TEST_F(VoiceTest, ToolsRunWithArgumentVectorsInAPrivateFolderThatIsRemoved) {
  Tool("ffmpeg", kFfmpeg);
  Tool("silk_v3_encoder", kEncoder);
  EXPECT_EQ(ConvertVoice(services_, Context(), "ID3 audio"), "SILK:PCM");

  const std::string recorded = Recorded("ffmpeg.args");
  const std::vector<std::string_view> ffmpeg = support::Split(recorded, "\n");
  // Ten lines each ending in "\n" split into eleven pieces, the last one empty.
  ASSERT_EQ(ffmpeg.size(), 11u);  // ten arguments and the final line end
  const std::vector<std::string_view> expected = {"-y",  "-i",    "",    "-f", "s16le",
                                                  "-ar", "24000", "-ac", "1"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index 2 is the scratch MP3 path, which changes from run to run, so it is checked on its own
    // below.
    if (i != 2) {
      EXPECT_EQ(ffmpeg[i], expected[i]) << i;
    }
  }
  const fs::path mp3{std::string(ffmpeg[2])};
  EXPECT_EQ(mp3.extension(), ".mp3");
  // Mode 700 means only the owner can enter the scratch folder.
  EXPECT_EQ(Recorded("scratch.mode"), "700\n");
  // The encoder receives ffmpeg's output path (the last argument, index 9), then voice.silk in the
  // same scratch folder, then -tencent.
  EXPECT_EQ(
      Recorded("encoder.args"),
      std::string(ffmpeg[9]) + "\n" + (mp3.parent_path() / "voice.silk").string() + "\n-tencent\n");
  // The scratch folder is gone after conversion.
  EXPECT_FALSE(fs::exists(mp3.parent_path()));
}

// Only ffmpeg is present, and the missing args file shows both tools are checked before either one
// runs.
TEST_F(VoiceTest, AMissingToolLogsAndLeavesTheAudioAsItIs) {
  Tool("ffmpeg", kFfmpeg);
  EXPECT_EQ(ConvertVoice(services_, Context(), "raw audio"), "raw audio");
  const log::LogLine line = view_.Lines().back();
  EXPECT_EQ(line.event, "插件");
  EXPECT_EQ(line.content, "×缺少语音编码支持库，语音发送失败×");
  EXPECT_EQ(line.colour, log::kRed);
  EXPECT_EQ(line.nickname, "回声");
  EXPECT_FALSE(fs::exists(Main() / "ffmpeg.args"));
}

// The first script exits with 3; the second hangs and is stopped by the 300 ms limit. Either way
// the encoder never starts, so encoder.args never appears.
TEST_F(VoiceTest, AToolThatFailsOrHangsGivesNoVoice) {
  Tool("silk_v3_encoder", kEncoder);
  for (const char* ffmpeg : {"#!/bin/sh\nexit 3\n", "#!/bin/sh\nexec sleep 1000\n"}) {
    SCOPED_TRACE(ffmpeg);
    Tool("ffmpeg", ffmpeg);
    EXPECT_EQ(ConvertVoice(services_, Context(), "audio", std::chrono::milliseconds(300)), "");
    EXPECT_FALSE(fs::exists(Main() / "encoder.args"));
  }
}

// Voice messages: the file converted, uploaded inline as file_type 3, then sent; without the
// tools the audio goes up unconverted.
TEST_F(VoiceTest, VoiceMessagesUploadTheConvertedAudio) {
  // Quotes and spaces in the name show the path travels as one argument, with no shell quoting.
  const fs::path song = dir_.path() / "my \"song\" 1.mp3";
  std::ofstream(song) << "ID3";
  fake::Reply upload;
  upload.body = R"({"file_info":"FI"})";
  platform_.PushReply("POST", "/v2/groups/G1/files", std::move(upload));
  Tool("ffmpeg", kFfmpeg);
  Tool("silk_v3_encoder", kEncoder);
  // Command 36 sends to group G1 with the path, "1", reply id M1 and "无". Two requests follow: the
  // inline upload, then the message carrying the returned file_info.
  EXPECT_FALSE(RunMediaCommand(services_, Context(), 36,
                               testing::Args({"G1", song.string(), "1", "M1", "无"}))
                   .empty());
  std::vector<fake::RecordedRequest> requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"srv_send_msg":false,"file_type":3,"file_data":"U0lMSzpQQ00="})");
  EXPECT_EQ(WithoutSequence(requests[1].body),
            R"({"content":" ","msg_type":7,"media":{"file_info":"FI"},"msg_id":"M1",)"
            R"("msg_seq":"SEQ"})");
  EXPECT_EQ(requests[1].target, "/v2/groups/G1/messages");
  // With "1" as the third argument the source file is gone afterwards; the run below passes "0"
  // and the file stays.
  EXPECT_FALSE(fs::exists(song));

  // Without the encoder, the second upload carries the unconverted bytes, and the missing-library
  // line is logged once.
  fs::remove(Main() / "silk_v3_encoder");
  platform_.ClearRequests();
  std::ofstream(song) << "ID3";
  RunMediaCommand(services_, Context(), 54,
                  testing::Args({"U1", song.string(), "0", "", "无", "1"}));
  requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"srv_send_msg":false,"file_type":3,"file_data":"SUQz"})");
  EXPECT_EQ(view_.Count("插件", "×缺少语音编码支持库，语音发送失败×"), 1);
  EXPECT_TRUE(fs::exists(song));
}

// An ffmpeg on the PATH: a stand-in in a folder put first on the PATH for this suite only (set
// before any test of it starts a thread, restored after its last).
class VoicePathTest : public VoiceTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir("ruda_path_");
    const char* path = ::getenv("PATH");
    saved_path_ = new std::string(path != nullptr ? path : "");
    const fs::path ffmpeg = folder_->path() / "ffmpeg";
    std::ofstream(ffmpeg) << kFfmpeg;
    fs::permissions(ffmpeg, fs::perms::owner_all);
    ::setenv("PATH", (folder_->path().string() + ":" + *saved_path_).c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::setenv("PATH", saved_path_->c_str(), 1);
    delete saved_path_;
    delete folder_;
  }
  static inline test_support::TempDir* folder_ = nullptr;
  static inline std::string* saved_path_ = nullptr;
};

// No ffmpeg in main, so the one on the PATH runs, and its full path appears in a log line.
TEST_F(VoicePathTest, WithoutMainFfmpegTheOneOnThePathIsUsedAndNamed) {
  Tool("silk_v3_encoder", kEncoder);
  EXPECT_EQ(ConvertVoice(services_, Context(), "ID3 audio"), "SILK:PCM");
  const std::string named =
      "main/ffmpeg 不存在，使用系统的 " + (folder_->path() / "ffmpeg").string();
  EXPECT_EQ(view_.Count("插件", named), 1);
  EXPECT_TRUE(fs::exists(folder_->path() / "ffmpeg.args"));
}

// The encoder is not packaged: with only the PATH's ffmpeg, the red line, the audio unchanged,
// and ffmpeg neither run nor named.
TEST_F(VoicePathTest, WithoutTheEncoderNothingRuns) {
  // The folder is shared by the suite, so an args file left by the previous test is removed first.
  fs::remove(folder_->path() / "ffmpeg.args");
  EXPECT_EQ(ConvertVoice(services_, Context(), "raw audio"), "raw audio");
  EXPECT_EQ(view_.Count("插件", "×缺少语音编码支持库，语音发送失败×"), 1);
  EXPECT_EQ(view_.Count("使用系统的"), 0);
  EXPECT_FALSE(fs::exists(folder_->path() / "ffmpeg.args"));
}

// The real ffmpeg (Debian's, installed by scripts/deps.sh) turns a generated MP3 into the PCM the
// encoder expects: 24000 Hz, one channel, 16-bit little-endian; the voice message carries it.
TEST_F(VoiceTest, TheRealFfmpegDecodesAGeneratedMp3ForTheEncoder) {
  // Searches the PATH in order, as the shell does, skipping empty entries and taking the first
  // executable ffmpeg.
  fs::path ffmpeg;
  const char* path = ::getenv("PATH");
  for (const std::string_view folder : support::Split(path != nullptr ? path : "", ":")) {
    const fs::path candidate = fs::path(std::string(folder)) / "ffmpeg";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      ffmpeg = candidate;
      break;
    }
  }
  if (ffmpeg.empty()) GTEST_SKIP() << "no ffmpeg on the PATH (scripts/deps.sh installs it)";

  // An apostrophe in the name checks that the path reaches the tools unquoted.
  const fs::path mp3 = dir_.path() / "tone 'a'.mp3";
  // Generates one second of a 440 Hz sine at 44100 Hz, encoded as MP3.
  const support::ToolResult made =
      support::RunTool(ffmpeg,
                       {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                        "-c:a", "libmp3lame", "-b:a", "64k", mp3.string()},
                       std::chrono::seconds(60));
  ASSERT_EQ(made.outcome, support::ToolOutcome::kExited);
  ASSERT_EQ(made.exit_code, 0);
  fs::create_symlink(ffmpeg, Main() / "ffmpeg");
  Tool("silk_v3_encoder", kEncoder);

  EXPECT_FALSE(RunMediaCommand(services_, Context(), 36,
                               testing::Args({"G1", mp3.string(), "1", "M1", "无"}))
                   .empty());
  const std::vector<fake::RecordedRequest> requests = platform_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  support::JsonDocument upload;
  ASSERT_TRUE(upload.Parse(requests[0].body));
  EXPECT_EQ(upload.GetText("file_type"), "3");
  const std::string voice = support::Base64Decode(upload.GetText("file_data")).value_or("");
  ASSERT_TRUE(voice.starts_with("SILK:"));
  const std::string_view pcm = std::string_view(voice).substr(5);
  // One second at 24000 Hz, 2 bytes a sample; the MP3's frames may add a little.
  EXPECT_EQ(pcm.size() % 2, 0u);
  // One second at 24000 Hz with 2 bytes per sample is 48000 bytes, so 47000 to 52000 allows for
  // MP3 frame padding.
  EXPECT_GE(pcm.size(), 47000u);
  EXPECT_LE(pcm.size(), 52000u);
  int loudest = 0;
  // Rebuilds each 16-bit little-endian sample from its two bytes: low byte first, high byte
  // shifted by 8.
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto sample = static_cast<int16_t>(static_cast<uint8_t>(pcm[i]) |
                                             (static_cast<uint8_t>(pcm[i + 1]) << 8));
    loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
  }
  EXPECT_GT(loudest, 2000);  // the tone, not silence
  EXPECT_FALSE(fs::exists(mp3));
}

}  // namespace
}  // namespace ruda::openapi
