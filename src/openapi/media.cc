#include "openapi/media.h"

#include <iterator>

#include "openapi/group_messages.h"
#include "openapi/image_host.h"
#include "openapi/message_parts.h"
#include "openapi/voice.h"
#include "support/json.h"
#include "support/text.h"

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

// Below this a group's video or file goes inline; from it on, by a hosted address.
constexpr std::size_t kInlineLimit = 2u << 20;

struct SceneTexts {
  std::string_view target_label;  // the Debug line's first label
  std::string_view messages;      // the message path
};
constexpr SceneTexts kGroupScene{"群ID：", "v2/groups/{group_openid}/messages"};
constexpr SceneTexts kUserScene{"好友ID：", "v2/users/{openid}/messages"};

// How the file reaches the platform.
enum class Carriage {
  kInline,  // a local file inline whatever its size, an address as "url"
  kBySize,  // as kInline below kInlineLimit; a larger local file hosted and sent as "url"
  kVoice,   // read or fetched, converted to voice, inline
};

struct MediaCommand {
  int number;
  MediaScene scene;
  int file_type;
  Carriage carriage;
  std::string_view label;  // the Debug title and the success line's event
  std::string_view failure_title;
};

constexpr MediaCommand kCommands[] = {
    {35, MediaScene::kGroup, kVideo, Carriage::kBySize, "发群视频消息", "×群视频消息发送失败×"},
    {36, MediaScene::kGroup, kVoice, Carriage::kVoice, "发群语音消息", "×群语音消息发送失败×"},
    {53, MediaScene::kUser, kVideo, Carriage::kInline, "发好友视频消息", "×好友视频消息发送失败×"},
    {54, MediaScene::kUser, kVoice, Carriage::kVoice, "发好友语音消息", "×好友语音消息发送失败×"},
    {69, MediaScene::kGroup, kFileType, Carriage::kBySize, "发群文件", "×群文件发送失败×"},
    {70, MediaScene::kUser, kFileType, Carriage::kInline, "发好友文件", "×好友文件发送失败×"},
};

// Command 45: the file alone, hosted.
constexpr int kHostCommand = 45;

bool IsAddress(std::string_view source) { return source.find("://") != std::string_view::npos; }

// The upload's answer, one function per carriage; nullopt when the file is outside the call's
// file reach (nothing is uploaded). source: the plug-in's file argument.
using Answer = std::optional<std::string>;
Answer UploadInline(const Services& services, const CallContext& context,
                    const MediaCommand& command, std::string_view target, std::string_view source,
                    bool delete_after_read) {
  if (IsAddress(source)) {
    return UploadMediaAnswer(services, *context.bot, command.scene, target, command.file_type,
                             UploadForm::kUrl, source);
  }
  const Answer bytes = SourceBytes(services, context, source, delete_after_read);
  if (!bytes) return std::nullopt;
  return UploadMediaAnswer(services, *context.bot, command.scene, target, command.file_type,
                           UploadForm::kData, *bytes);
}

Answer UploadBySize(const Services& services, const CallContext& context,
                    const MediaCommand& command, std::string_view target, std::string_view source,
                    bool delete_after_read) {
  if (IsAddress(source)) {
    return UploadInline(services, context, command, target, source, delete_after_read);
  }
  const Answer bytes = SourceBytes(services, context, source, delete_after_read);
  if (!bytes) return std::nullopt;
  if (bytes->size() < kInlineLimit) {
    return UploadMediaAnswer(services, *context.bot, command.scene, target, command.file_type,
                             UploadForm::kData, *bytes);
  }
  // Too big to go inline: by a hosted address (empty when hosting failed; the platform then
  // refuses the upload and the send fails with its answer).
  return UploadMediaAnswer(services, *context.bot, command.scene, target, command.file_type,
                           UploadForm::kUrl, HostBytes(services, context.plugin_name, *bytes));
}

Answer UploadVoice(const Services& services, const CallContext& context,
                   const MediaCommand& command, std::string_view target, std::string_view source,
                   bool delete_after_read) {
  const Answer bytes = SourceBytes(services, context, source, delete_after_read);
  if (!bytes) return std::nullopt;
  const std::string voice = ConvertVoice(services, context, *bytes);
  return UploadMediaAnswer(services, *context.bot, command.scene, target, kVoice, UploadForm::kData,
                           voice);
}

using UploadFunction = Answer (*)(const Services&, const CallContext&, const MediaCommand&,
                                  std::string_view target, std::string_view source,
                                  bool delete_after_read);
// Indexed by Carriage.
constexpr UploadFunction kUploads[] = {UploadInline, UploadBySize, UploadVoice};
static_assert(std::size(kUploads) == static_cast<std::size_t>(Carriage::kVoice) + 1);

}  // namespace

bool IsMediaCommand(int number) {
  return number == kHostCommand || FindCommandRow<MediaCommand>(kCommands, number) != nullptr;
}

std::string RunMediaCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments) {
  if (number == kHostCommand) {
    return arguments.empty() ? std::string() : HostFile(services, context, arguments[0]);
  }
  const MediaCommand* command = FindCommandRow<MediaCommand>(kCommands, number);
  if (command == nullptr || !context.bot) return {};
  const bool group = command->scene == MediaScene::kGroup;
  const SceneTexts& scene = group ? kGroupScene : kUserScene;
  if (static_cast<int>(arguments.size()) < kMediaLayout.count + (group ? 0 : 1)) return {};

  // The Debug line comes before the upload, whose own Debug line follows it.
  LogDebugLine(services, command->label, scene.target_label, kMediaLayout.debug, arguments);
  const std::optional<std::string> uploaded = kUploads[static_cast<int>(command->carriage)](
      services, context, *command, arguments[kTarget], arguments[kFile],
      arguments[kDeleteFlag] == "1");
  if (!uploaded) return {};
  const std::string& answer = *uploaded;
  // Group video and files also show what the upload answered.
  if (services.run_log.debug() && command->carriage == Carriage::kBySize) {
    services.run_log.Debug("Base64提交结果：" +
                           support::BeautifyJson(support::ResponseText(answer)));
  }

  support::JsonDocument body;
  body.Reset();
  body.SetText("content", " ");
  body.SetInt("msg_type", 7);
  body.SetText("media.file_info", FileInfo(answer));
  const std::string_view msg_id = arguments[kMediaLayout.msg_id];
  const std::string_view event_id = arguments[kMediaLayout.event_id];
  if (group) {
    AddReplyMembers(body, ReplyRule::kEventOrMessage, msg_id, event_id);
  } else {
    AddPrivateReplyMembers(body, msg_id, event_id, arguments[kWakeUp]);
  }
  body.SetText("msg_seq", NextSequence());

  SendSpec spec;
  spec.label = command->label;
  spec.body = body.Serialize();
  spec.path = ExpandPath(scene.messages, {arguments[kTarget]});
  spec.receiver = arguments[kTarget];
  SetFailure(spec, {command->failure_title, true, {kFile, -1}}, arguments);
  return Send(services, context, spec).text;
}

}  // namespace ruda::openapi
