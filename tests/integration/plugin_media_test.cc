// End to end: the probe plug-in inside the real program sends video, voice and files and hosts a
// picture; the fake platform (over TLS, also serving as the image-hosting service) records every
// request.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "eventually.h"
#include "fake_platform.h"
#include "probe_results.h"
#include "probe_run.h"
#include "support/digest.h"
#include "support/json.h"

namespace ruda::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSeparator[] = "%@#bee#@%";

std::string ProbeCommand(int number, std::vector<std::string> rest, bool reference = true) {
  std::string text = std::to_string(number);
  if (reference) text += std::string(kSeparator) + "$PLUGIN_ID";
  for (const std::string& part : rest) text += kSeparator + part;
  return text;
}

class PluginMediaTest : public ProbeRunTest {
 protected:
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
};

TEST_F(PluginMediaTest, VideoVoiceFileAndHostingFromAPlugin) {
  // The fixture's platform is plain HTTP; the hosting service must be https.
  fake::FakePlatform host({.tls = true});
  ASSERT_TRUE(dir_.Set("imagehost", host.base_url(), "endpoints"));
  ASSERT_TRUE(dir_.Set("ca_file", host.ca_file(), "endpoints"));
  ASSERT_TRUE(dir_.Set("自动登录", "开启"));
  ASSERT_TRUE(dir_.AddAccount("3101", "secret", "public"));
  AddPlugin("probe");

  const std::string clip = WriteFile("clip 1.mp4", "small video");
  const std::string png =
      WriteFile("pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels");
  const std::string song = WriteFile("song.mp3", "ID3 audio");
  const std::string archive = WriteFile("big \"files\".zip", std::string(3u << 20, 'z'));
  const std::vector<std::string> commands = {
      ProbeCommand(35, {"GRP1", clip, "0", "M1"}),
      ProbeCommand(45, {png}, false),
      ProbeCommand(36, {"GRP1", song, "0", "M1"}),
      ProbeCommand(69, {"GRP1", archive, "0", "M1"}),
  };
  std::string text;
  for (const std::string& command : commands) text += command + "\n";
  ::setenv("RUDA_PROBE_COMMANDS", text.c_str(), 1);

  Program ruda(dir_.HeadlessArgs());
  ASSERT_TRUE(ruda.WaitForStatus("3101", "在线"));
  // At Bee_初始化 only command 45 runs (the others need a bot): wait for its hosting walk and for
  // the probe's record of every command's result, the last written after the walk's requests.
  ASSERT_TRUE(test_support::Eventually([&] {
    return host.Requests().size() == 4 && ProbeApiResults(probe_file_).size() == commands.size();
  }));
  platform_.ClearRequests();
  host.ClearRequests();
  fs::remove(probe_file_);
  platform_.PushDispatch("GROUP_AT_MESSAGE_CREATE",
                         R"({"id":"M0","content":"go","author":{"id":"A1","member_openid":"A1"},)"
                         R"("group_id":"GRP1","group_openid":"GRP1"})");
  ASSERT_TRUE(ruda.WaitForLine("\t发群文件\tGRP1\tprobe\t-\t发送成功->"));
  EXPECT_EQ(ruda.CountLines("\t发群视频消息\tGRP1\tprobe\t-\t发送成功->"), 1);
  EXPECT_EQ(ruda.CountLines("\t发群语音消息\tGRP1\tprobe\t-\t发送成功->"), 1);
  // No voice tools in main/: the red line, and the audio goes up as it is.
  EXPECT_EQ(ruda.CountLines("×缺少语音编码支持库，语音发送失败×"), 1);
  EXPECT_EQ(ruda.Stop(SIGTERM), 0);

  const std::string origin = "https://127.0.0.1:" + std::to_string(host.port());
  const std::vector<std::string> results = ProbeApiResults(probe_file_);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].starts_with("ROBOT1.0_")) << results[0];
  EXPECT_TRUE(results[1].starts_with(origin + "/s/")) << results[1];
  EXPECT_TRUE(results[2].starts_with("ROBOT1.0_")) << results[2];
  EXPECT_TRUE(results[3].starts_with("ROBOT1.0_")) << results[3];

  // The platform: three uploads and three messages, in command order.
  std::vector<fake::RecordedRequest> sent;
  for (const fake::RecordedRequest& request : platform_.Requests()) {
    if (request.target.starts_with("/v2/")) sent.push_back(request);
  }
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < sent.size(); i += 2) {
    EXPECT_EQ(sent[i].target, "/v2/groups/GRP1/files");
    EXPECT_EQ(sent[i + 1].target, "/v2/groups/GRP1/messages");
    EXPECT_NE(sent[i + 1].body.find(R"("msg_type":7,"media":{"file_info":")"), std::string::npos);
  }
  support::JsonDocument upload;
  ASSERT_TRUE(upload.Parse(sent[0].body));
  EXPECT_EQ(upload.GetText("file_type"), "2");
  EXPECT_EQ(upload.GetText("file_data"), support::Base64Encode("small video"));
  ASSERT_TRUE(upload.Parse(sent[2].body));
  EXPECT_EQ(upload.GetText("file_type"), "3");
  EXPECT_EQ(upload.GetText("file_data"), support::Base64Encode("ID3 audio"));
  ASSERT_TRUE(upload.Parse(sent[4].body));
  EXPECT_EQ(upload.GetText("file_type"), "4");
  EXPECT_EQ(upload.GetText("file_data"), "");
  EXPECT_TRUE(upload.GetText("url").starts_with(origin + "/s/")) << upload.GetText("url");

  // The hosting service: the picture, then the archive, each by the proxy path.
  const std::vector<fake::RecordedRequest> hosted = host.Requests();
  ASSERT_EQ(hosted.size(), 8u);
  for (std::size_t i = 0; i < hosted.size(); i += 4) {
    EXPECT_EQ(hosted[i].target, "/api/bee/imgupload/");
    EXPECT_EQ(hosted[i + 1].target, "/presign/upload/init");
    EXPECT_EQ(hosted[i + 2].method, "PUT");
    EXPECT_EQ(hosted[i + 3].target, "/share/select/");
    EXPECT_EQ(hosted[i + 1].Header("Origin"), origin);
  }
  EXPECT_NE(hosted[2].body.find(".PNG\"\r\nContent-Type: image/png\r\n\r\n\x89PNG"),
            std::string::npos);
  EXPECT_NE(hosted[6].body.find(".mp4\"\r\nContent-Type: video/mp4\r\n\r\nzzzz"),
            std::string::npos);
  EXPECT_EQ(results[1],
            origin + "/s/" + hosted[3].body.substr(9, hosted[3].body.size() - 11));  // {"code":"…"}
}

}  // namespace
}  // namespace ruda::testing
