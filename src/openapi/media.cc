#include "openapi/media.h"

#include "openapi/group_messages.h"
#include "openapi/message_parts.h"
#include "openapi/voice.h"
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
constexpr int kVoice = 3;
constexpr int kFileType = 4;

struct SceneTexts {
  std::string_view target_label;  // the Debug line's first label
  std::string_view messages;      // the message path
};
constexpr SceneTexts kGroupScene{"群ID：", "v2/groups/{group_openid}/messages"};
constexpr SceneTexts kUserScene{"好友ID：", "v2/users/{openid}/messages"};

struct MediaCommand {
  int number;
  MediaScene scene;
  int file_type;
  std::string_view label;  // the Debug title and the success line's event
  std::string_view failure_title;
};

constexpr MediaCommand kCommands[] = {
    {36, MediaScene::kGroup, kVoice, "发群语音消息", "×群语音消息发送失败×"},
    {53, MediaScene::kUser, kVideo, "发好友视频消息", "×好友视频消息发送失败×"},
    {54, MediaScene::kUser, kVoice, "发好友语音消息", "×好友语音消息发送失败×"},
    {70, MediaScene::kUser, kFileType, "发好友文件", "×好友文件发送失败×"},
};

// The upload's "file_info": a voice is read or fetched and converted first, then goes inline;
// a private chat's video or file goes inline (local) or by address whatever its size.
std::string Upload(const Services& services, const CallContext& context,
                   const MediaCommand& command, std::span<const std::string> arguments) {
  const bool delete_after_read = arguments[kDeleteFlag] == "1";
  if (command.file_type != kVoice) {
    return UploadMedia(services, *context.bot, command.scene, arguments[kTarget], command.file_type,
                       arguments[kFile], delete_after_read);
  }
  const std::string voice =
      ConvertVoice(services, context, SourceBytes(services, arguments[kFile], delete_after_read));
  return UploadMediaData(services, *context.bot, command.scene, arguments[kTarget], kVoice, voice);
}

}  // namespace

bool IsMediaCommand(int number) {
  return FindCommandRow<MediaCommand>(kCommands, number) != nullptr;
}

std::string RunMediaCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments) {
  const MediaCommand* command = FindCommandRow<MediaCommand>(kCommands, number);
  if (command == nullptr || !context.bot) return {};
  const bool group = command->scene == MediaScene::kGroup;
  const SceneTexts& scene = group ? kGroupScene : kUserScene;
  if (static_cast<int>(arguments.size()) < kMediaLayout.count + (group ? 0 : 1)) return {};

  SendSpec spec;
  spec.label = command->label;
  spec.debug_title = command->label;
  if (services.run_log.debug()) {
    spec.debug_arguments = DebugArguments(scene.target_label, kMediaLayout.debug, arguments);
  }

  support::JsonDocument body;
  body.Reset();
  body.SetText("content", " ");
  const std::string file_info = Upload(services, context, *command, arguments);
  body.SetInt("msg_type", 7);
  body.SetText("media.file_info", file_info);
  const std::string_view msg_id = arguments[kMediaLayout.msg_id];
  const std::string_view event_id = arguments[kMediaLayout.event_id];
  if (group) {
    AddReplyMembers(body, ReplyRule::kEventOrMessage, msg_id, event_id);
  } else {
    AddPrivateReplyMembers(body, msg_id, event_id, arguments[kWakeUp]);
  }
  body.SetText("msg_seq", NextSequence());
  spec.body = body.Serialize();

  spec.path = ExpandPath(scene.messages, {arguments[kTarget]});
  spec.receiver = arguments[kTarget];
  SetFailure(spec, {command->failure_title, true, {kFile, -1}}, arguments);
  return Send(services, context, spec).text;
}

}  // namespace ruda::openapi
