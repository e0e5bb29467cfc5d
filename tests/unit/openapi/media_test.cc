/*
 * Checks RunMediaCommand's two-step sends. Each command first posts the file to a user's or
 * group's files endpoint, then posts a type-7 message carrying the returned file_info. A local
 * file goes inline as Base64, unless it is a group video or file of 2 MiB or more. Those are first
 * put on the image-hosting fake and sent by its address. An address from the plug-in goes as it
 * is. The tests also check the delete-after flag, the failure and Debug log lines, and the sent
 * counter.
 */
#include "openapi/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "openapi_fixture.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/text.h"

namespace ruda::openapi {
namespace {

using testing::Args;

class MediaTest : public testing::OpenApiFixture {
 protected:
  std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = dir_.path() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
};

// The upload and the message of each command, byte for byte.
TEST_F(MediaTest, PrivateVideoAndFileAreUploadedThenSent) {
  const std::filesystem::path clip = WriteFile("clip 'one'.mp4", "abc");
  struct Case {
    const char* name;
    int number;
    std::vector<std::string> arguments;
    std::string upload;
    std::string message;
    bool deleted;
  };
  // The arguments are target, file, delete flag, message id, event id and, for private sends, a
  // wake flag. "abc" is YWJj in Base64. With wake flag "1" the message has is_wakeup true and no
  // msg_id, and slashes in the address are escaped as \/.
  const std::vector<Case> cases = {
      {"local video, inline, deleted after", 53, Args({"U1", clip.string(), "1", "M1", "无", "0"}),
       R"({"srv_send_msg":false,"file_type":2,"file_data":"YWJj"})",
       R"({"content":" ","msg_type":7,"media":{"file_info":"FI"},"msg_id":"M1",)"
       R"("is_wakeup":false,"msg_seq":"SEQ"})",
       true},
      {"file by address, woken", 70,
       Args({"U1", "https://files.example/a.zip", "1", "M1", "无", "1"}),
       R"({"srv_send_msg":false,"file_type":4,"url":"https:\/\/files.example\/a.zip"})",
       R"({"content":" ","msg_type":7,"media":{"file_info":"FI"},"is_wakeup":true,)"
       R"("msg_seq":"SEQ"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    fake::Reply upload;
    upload.body = R"({"file_uuid":"X","file_info":"FI","ttl":0})";
    platform_.PushReply("POST", "/v2/users/U1/files", std::move(upload));
    const std::string id = RunMediaCommand(services_, Context(), c.number, c.arguments);
    const std::vector<fake::RecordedRequest> requests = platform_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v2/users/U1/files");
    EXPECT_EQ(requests[0].body, c.upload);
    EXPECT_EQ(requests[1].target, "/v2/users/U1/messages");
    // msg_seq varies per send, so WithoutSequence brings it to the "SEQ" the rows expect.
    EXPECT_EQ(WithoutSequence(requests[1].body), c.message);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(view_.Lines().back().receiver, "U1");
  }
  // Only the first row names a local file, and its flag "1" removes it. Both sends count in
  // bot_->sent.
  EXPECT_FALSE(std::filesystem::exists(clip));
  EXPECT_EQ(bot_->sent.load(), 2);
}

TEST_F(MediaTest, FailureLineNamesTheFileAndKeepsNoFile) {
  const std::filesystem::path clip = WriteFile("clip.mp4", "abc");
  fake::Reply refused;
  refused.status = 400;
  refused.body = R"({"code":850012,"message":"file too big"})";
  // Only the message call is refused, and the command returns the platform's message text.
  platform_.PushReply("POST", "/v2/users/U1/messages", std::move(refused));
  EXPECT_EQ(
      RunMediaCommand(services_, Context(), 53, Args({"U1", clip.string(), "1", "M1", "无", "0"})),
      "file too big");
  const log::LogLine line = view_.Lines().back();
  EXPECT_EQ(line.event, "插件");
  // rfind from position 0 is a starts-with test.
  EXPECT_EQ(line.content.rfind("×好友视频消息发送失败×\r\n[ 双击查看详细错误 ]\r\n", 0), 0u);
  EXPECT_NE(line.content.find("\r\n" + clip.string()), std::string::npos);
  // Deleted when asked even though the send failed.
  EXPECT_FALSE(std::filesystem::exists(clip));
  // A failed send is not counted.
  EXPECT_EQ(bot_->sent.load(), 0);
}

// The size classes of group video and files: below 2 MiB inline, from 2 MiB on hosted and sent by
// its address; a private chat's file goes inline whatever its size.
TEST_F(MediaTest, GroupVideoAndFilesGoInlineOrHostedBySize) {
  fake::FakePlatform host({.tls = true});
  settings_.Set("imagehost", host.base_url(), support::kEndpointSection);
  settings_.Set("ca_file", host.ca_file(), support::kEndpointSection);
  const std::string hosted = "https://127.0.0.1:" + std::to_string(host.port()) + "/s/";
  // The line is 2 * 1048576 = 2097152 bytes: 2097151 goes inline and 2097152 is hosted. The
  // private row shows the rule holds only for group commands 35 and 69.
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* name;
    int number;
    std::size_t size;
    bool hosted;
  };
  const std::vector<Case> cases = {
      {"group video 1.5 MiB", 35, kMiB * 3 / 2, false},
      {"group file one byte below 2 MiB", 69, 2 * kMiB - 1, false},
      {"group video exactly 2 MiB", 35, 2 * kMiB, true},
      {"group file 2.1 MiB", 69, 2 * kMiB + kMiB / 10, true},
      {"group video exactly 3 MiB", 35, 3 * kMiB, true},
      {"group video 5 MiB", 35, 5 * kMiB, true},
      {"private video 5 MiB", 53, 5 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ClearRequests();
    host.ClearRequests();
    const std::string bytes(c.size, '\0');
    const std::filesystem::path file = WriteFile("big clip.mp4", bytes);
    // Only command 53 is private, and it takes a sixth argument, the wake flag.
    const bool group = c.number != 53;
    std::vector<std::string> arguments =
        Args({group ? "G1" : "U1", file.string(), "1", "M1", "无"});
    if (!group) arguments.push_back("0");
    EXPECT_FALSE(RunMediaCommand(services_, Context(), c.number, arguments).empty());
    const std::vector<fake::RecordedRequest> requests = platform_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, group ? "/v2/groups/G1/files" : "/v2/users/U1/files");
    const std::string head =
        R"({"srv_send_msg":false,"file_type":)" + std::to_string(c.number == 69 ? 4 : 2) + ",";
    if (c.hosted) {
      support::JsonDocument upload;
      ASSERT_TRUE(upload.Parse(requests[0].body));
      EXPECT_TRUE(requests[0].body.starts_with(head + R"("url":)")) << requests[0].body;
      EXPECT_TRUE(upload.GetText("url").starts_with(hosted)) << upload.GetText("url");
      // Four hosting requests mean proxy mode. The third is the multipart PUT, whose part is named
      // .mp4 with type video/mp4 even for command 69.
      ASSERT_EQ(host.Requests().size(), 4u);
      EXPECT_NE(host.Requests()[2].body.find(".mp4\"\r\nContent-Type: video/mp4"),
                std::string::npos);
    } else {
      EXPECT_EQ(requests[0].body, head + R"("file_data":")" + support::Base64Encode(bytes) + "\"}");
      EXPECT_TRUE(host.Requests().empty());
    }
    // Every row passes delete flag "1", so the file is gone whether hosted or not.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// Hosting switched off: a large group file is not sent anywhere but the platform, which gets an
// empty address; the operator sees why. An address from the plug-in goes as it is. With Debug on,
// the upload's answer is shown after the command's Debug text.
TEST_F(MediaTest, LargeGroupFilesWithoutHostingAndTheUploadDebugLine) {
  run_log_.set_debug(true);
  // 3 MiB is over the line, but no imagehost is set here. The upload therefore carries url "", the
  // reason is logged once, and flag "0" keeps the file.
  const std::filesystem::path file = WriteFile("big.zip", std::string(3u << 20, 'z'));
  RunMediaCommand(services_, Context(), 69, Args({"G1", file.string(), "0", "M1", "无"}));
  EXPECT_EQ(platform_.Requests()[0].body, R"({"srv_send_msg":false,"file_type":4,"url":""})");
  EXPECT_EQ(view_.Count("插件", "×未设置图床服务地址（[endpoints] imagehost），文件未上传×"), 1);
  EXPECT_TRUE(std::filesystem::exists(file));

  platform_.ClearRequests();
  // Only the second command's lines are compared, so the earlier ones are counted here and erased
  // below.
  const std::size_t before = view_.Lines().size();
  fake::Reply upload;
  upload.body = R"({"file_uuid":"X","file_info":"FI","ttl":0})";
  platform_.PushReply("POST", "/v2/groups/G1/files", std::move(upload));
  RunMediaCommand(services_, Context(), 35,
                  Args({"G1", "https://files.example/v.mp4", "0", "M1", "无"}));
  EXPECT_EQ(platform_.Requests()[0].body,
            R"({"srv_send_msg":false,"file_type":2,"url":"https:\/\/files.example\/v.mp4"})");
  std::vector<log::LogLine> lines = view_.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  // Debug adds two lines before the command's own: the call with its arguments, then the upload
  // answer run through BeautifyJson.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].event, "Debug");
  EXPECT_EQ(lines[0].content,
            "↑调用发群视频消息\r\n[ 双击查看详细 ]\r\n群ID：G1\r\n文件：https://files.example/"
            "v.mp4\r\n发送完毕后删除文件：假\r\n消息ID：M1\r\n事件ID：无");
  EXPECT_EQ(lines[1].event, "Debug");
  EXPECT_EQ(
      lines[1].content,
      "Base64提交结果：" + support::BeautifyJson(R"({"file_uuid":"X","file_info":"FI","ttl":0})"));
  EXPECT_EQ(lines[2].event, "发群视频消息");
}

}  // namespace
}  // namespace ruda::openapi
