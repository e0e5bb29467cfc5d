#include "openapi/media.h"

#include "openapi/group_messages.h"
#include "openapi/message_parts.h"
#include "support/json.h"

namespace ruda::openapi {
namespace {

// target, file, delete flag, msg id, event id, wake-up
constexpr int kTarget = 1, kFile = 2, kDeleteFlag = 3, kWakeUp = 6;
constexpr DebugField kMediaDebug[] = {{"文件：", kFile},
                                      {"发送完毕后删除文件：", kDeleteFlag, DebugShow::kFlag},
                                      {"消息ID：", 4},
                                      {"事件ID：", 5}};
constexpr Layout kMediaLayout{kMediaDebug, 4, 5, 6};

constexpr int kVideo = 2;
constexpr int kFileType = 4;

struct MediaCommand {
  int number;
  int file_type;
  std::string_view label;  // the Debug title and the success line's event
  std::string_view failure_title;
};

constexpr MediaCommand kCommands[] = {
    {53, kVideo, "发好友视频消息", "×好友视频消息发送失败×"},
    {70, kFileType, "发好友文件", "×好友文件发送失败×"},
};

}  // namespace

bool IsMediaCommand(int number) {
  return FindCommandRow<MediaCommand>(kCommands, number) != nullptr;
}

std::string RunMediaCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments) {
  const MediaCommand* command = FindCommandRow<MediaCommand>(kCommands, number);
  if (command == nullptr || !context.bot) return {};
  if (static_cast<int>(arguments.size()) <= kWakeUp) return {};

  SendSpec spec;
  spec.label = command->label;
  spec.debug_title = command->label;
  if (services.run_log.debug()) {
    spec.debug_arguments = DebugArguments("好友ID：", kMediaLayout.debug, arguments);
  }

  support::JsonDocument body;
  body.Reset();
  body.SetText("content", " ");
  // A private chat's video or file goes inline whatever its size.
  const std::string file_info =
      UploadMedia(services, *context.bot, MediaScene::kUser, arguments[kTarget], command->file_type,
                  arguments[kFile], arguments[kDeleteFlag] == "1");
  body.SetInt("msg_type", 7);
  body.SetText("media.file_info", file_info);
  AddPrivateReplyMembers(body, arguments[kMediaLayout.msg_id], arguments[kMediaLayout.event_id],
                         arguments[kWakeUp]);
  body.SetText("msg_seq", NextSequence());
  spec.body = body.Serialize();

  spec.path = ExpandPath("v2/users/{openid}/messages", {arguments[kTarget]});
  spec.receiver = arguments[kTarget];
  SetFailure(spec, {command->failure_title, true, {kFile, -1}}, arguments);
  return Send(services, context, spec).text;
}

}  // namespace ruda::openapi
