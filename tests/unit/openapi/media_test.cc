#include "openapi/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "openapi_fixture.h"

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
    EXPECT_EQ(WithoutSequence(requests[1].body), c.message);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(view_.Lines().back().receiver, "U1");
  }
  EXPECT_FALSE(std::filesystem::exists(clip));
  EXPECT_EQ(bot_->sent.load(), 2);
}

TEST_F(MediaTest, FailureLineNamesTheFileAndKeepsNoFile) {
  const std::filesystem::path clip = WriteFile("clip.mp4", "abc");
  fake::Reply refused;
  refused.status = 400;
  refused.body = R"({"code":850012,"message":"file too big"})";
  platform_.PushReply("POST", "/v2/users/U1/messages", std::move(refused));
  EXPECT_EQ(
      RunMediaCommand(services_, Context(), 53, Args({"U1", clip.string(), "1", "M1", "无", "0"})),
      "file too big");
  const log::LogLine line = view_.Lines().back();
  EXPECT_EQ(line.event, "插件");
  EXPECT_EQ(line.content.rfind("×好友视频消息发送失败×\r\n[ 双击查看详细错误 ]\r\n", 0), 0u);
  EXPECT_NE(line.content.find("\r\n" + clip.string()), std::string::npos);
  // Deleted when asked even though the send failed.
  EXPECT_FALSE(std::filesystem::exists(clip));
  EXPECT_EQ(bot_->sent.load(), 0);
}

}  // namespace
}  // namespace ruda::openapi
