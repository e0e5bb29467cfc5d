/*
 * Carries out the group and private-chat message commands from one table of rows, each naming its
 * scene, body kind, argument layout, labels, failure line and card. RunGroupCommand looks up the
 * row, checks the argument count, writes the Debug line, builds the JSON body for the row's kind
 * and hands a SendSpec to Send, which applies the sending convention. Recalls skip Send: they
 * write the API call line, issue a DELETE and return an empty text. Image uploads go through
 * UploadMedia, which picks the URL or Base64 form, posts it with UploadMediaAnswer to the scene's
 * files path and keeps the answer's "file_info" for the message.
 */
#include "openapi/group_messages.h"

#include <filesystem>
#include <system_error>

#include "net/http_request.h"
#include "openapi/message_parts.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/json.h"

namespace ruda::openapi {
namespace {

using Scene = MediaScene;

// Indexed by the MediaScene value, so kScenes must list the group row first (kGroup is 0) and the
// user row second (kUser is 1).
struct SceneRow {
  std::string_view target_label;  // the Debug line's first label
  // Patterns whose placeholders ExpandPath fills with the given values in turn: the target, then
  // for "message" the message id.
  std::string_view messages;      // path patterns
  std::string_view files;
  std::string_view message;
};
constexpr SceneRow kScenes[] = {
    {"群ID：", "v2/groups/{group_openid}/messages", "v2/groups/{group_openid}/files",
     "v2/groups/{group_openid}/messages/{message_id}"},
    {"好友ID：", "v2/users/{openid}/messages", "v2/users/{openid}/files",
     "v2/users/{openid}/messages/{message_id}"},
};

// Kinds of body; each is built by one function for both scenes.
enum class Body { kText, kMarkdown, kArk, kButton, kRecall };

// How msg_seq is made; only the group Markdown row (command 38) uses kRandom.
enum class Sequence { kTime, kRandom };

// Indices into the arguments span, where index 0 is the plug-in and bot reference; the same index
// means different arguments for different body kinds (2 is the content, the keyboard id or the
// recalled message id).
constexpr int kTarget = 1;
constexpr int kContent = 2;  // text messages
constexpr int kImage = 3;
constexpr int kDeleteFlag = 4;
constexpr int kCardLines = 3;   // text cards: the content lines
constexpr int kKeyboardId = 2;  // button messages
constexpr int kRecalled = 2;    // recalls: the message id

// The cards: the group and the private text card differ in their description; the big image
// card has no field for the jump URL, which is therefore not sent.
constexpr ArkCard kGroupTextCard{23, kTextCardKv, "[PavoBot]卡片消息"};
constexpr ArkCard kPrivateTextCard{23, kTextCardKv, "Bee框架 - 卡片消息"};
constexpr ArkCard kBigImageCard{37, std::span(kBigImageKv).first(4)};
constexpr ArkCard kThumbnailCard{24, kThumbnailKv, "Bee框架 - 卡片消息"};

// One command row; layout is null only for the recall rows, which never read it.
struct GroupCommand {
  int number;
  Scene scene;
  Body body;
  const Layout* layout;
  std::string_view label;        // the success line's event and the API call line's label
  std::string_view debug_title;  // empty: no Debug line
  Failure failure;
  const ArkCard* card = nullptr;
  Sequence sequence = Sequence::kTime;
};

constexpr Scene kG = Scene::kGroup;
constexpr Scene kU = Scene::kUser;
constexpr bool kTail = true;
constexpr bool kNoTail = false;

// number, scene, body, layout, label, Debug title, failure (title, tail, arguments it adds),
// card, sequence
// clang-format off
constexpr GroupCommand kCommands[] = {
    {34, kG, Body::kText, &kTextLayout, "发群聊消息", "发群消息",
     {"×群聊消息发送失败×", kTail, {kContent, kImage}}},
    {52, kU, Body::kText, &kTextLayout, "发好友消息", "发好友消息",
     {"×好友消息发送失败×", kTail, {kContent, kImage}}},
    {38, kG, Body::kMarkdown, &kMarkdownLayout, "发群Markdown消息", "发群Markdown消息",
     {"×群Markdown发送失败×", kTail}, nullptr, Sequence::kRandom},
    {55, kU, Body::kMarkdown, &kMarkdownLayout, "发好友Markdown消息", "发好友Markdown消息",
     {"×好友Markdown发送失败×", kTail}},
    {39, kG, Body::kArk, &kTextCardLayout, "发群文字卡片消息", "发群文字卡片",
     {"×群聊文字卡片消息发送失败×", kTail, {kCardLines, -1}}, &kGroupTextCard},
    {56, kU, Body::kArk, &kTextCardLayout, "发好友文字卡片消息", "发好友文字卡片",
     {"×好友文字卡片消息发送失败×", kTail, {kCardLines, -1}}, &kPrivateTextCard},
    {41, kG, Body::kArk, &kImageCardLayout, "发群大图卡片消息", "发群大图卡片",
     {"×群聊大图卡片消息发送失败×", kNoTail}, &kBigImageCard},
    {57, kU, Body::kArk, &kImageCardLayout, "发好友大图卡片消息", "发好友大图卡片",
     {"×好友大图卡片消息发送失败×", kNoTail}, &kBigImageCard},
    {43, kG, Body::kArk, &kImageCardLayout, "发群缩略图卡片消息", "发群缩略图卡片",
     {"×群聊缩略图卡片消息发送失败×", kNoTail}, &kThumbnailCard},
    {58, kU, Body::kArk, &kImageCardLayout, "发好友缩略图卡片消息", "发好友缩略图卡片",
     {"×好友缩略图卡片消息发送失败×", kNoTail}, &kThumbnailCard},
    {65, kG, Body::kButton, &kButtonLayout, "发送群按钮消息", "",
     {"×发送群按钮消息×", kNoTail}},
    {66, kU, Body::kButton, &kButtonLayout, "发送好友按钮消息", "",
     {"×发送好友按钮消息×", kNoTail}},
    {51, kG, Body::kRecall, nullptr, "撤回群消息", "", {}},
    {59, kU, Body::kRecall, nullptr, "撤回好友消息", "", {}},
};
// clang-format on

const GroupCommand* FindGroupCommand(int number) {
  return FindCommandRow<GroupCommand>(kCommands, number);
}

// "event_id"/"msg_id" for a group; for a private chat the same with its wake-up rule.
void AddReply(support::JsonDocument& body, const GroupCommand& command,
              std::span<const std::string> arguments) {
  // Only called for non-recall rows, whose layout is set.
  const Layout& layout = *command.layout;
  const std::string_view msg_id = ArgumentAt(arguments, layout.msg_id);
  const std::string_view event_id = ArgumentAt(arguments, layout.event_id);
  if (command.scene == Scene::kGroup) {
    AddReplyMembers(body, ReplyRule::kEventOrMessage, msg_id, event_id);
  } else {
    // The private reply also takes the argument at index layout.count, one past the layout, which
    // is why RunGroupCommand requires one extra argument for kUser rows.
    AddPrivateReplyMembers(body, msg_id, event_id, ArgumentAt(arguments, layout.count));
  }
}

std::string SequenceOf(const GroupCommand& command) {
  // kRandom draws a random sequence; kTime takes the next sequence.
  return command.sequence == Sequence::kRandom ? RandomSequence() : NextSequence();
}

// Text, with the image uploaded first when one is given. A group message carries msg_type,
// [media], [event_id], [msg_id], content, msg_seq; a private one content, msg_type, [media],
// [event_id], [msg_id], is_wakeup, msg_seq. False when the image is outside the call's file
// reach (nothing is sent).
bool TextBody(support::JsonDocument& body, const GroupCommand& command, const Services& services,
              const CallContext& context, std::span<const std::string> arguments) {
  const bool group = command.scene == Scene::kGroup;
  // Content is set before the other members for a private message and after the reply members for
  // a group one, matching the member orders listed above.
  if (!group) body.SetText("content", Converted(arguments[kContent]));
  body.SetInt("msg_type", 0);
  if (!arguments[kImage].empty()) {
    const std::optional<std::string> file_info =
        UploadMedia(services, context, command.scene, arguments[kTarget], 1, arguments[kImage],
                    arguments[kDeleteFlag] == "1");
    // nullopt means the file reach refused the file; a failed upload instead gives an empty
    // file_info and the message is still sent with it.
    if (!file_info) return false;
    // Overwrites the msg_type 0 set above once an image is attached.
    body.SetInt("msg_type", 7);
    body.SetText("media.file_info", *file_info);
  }
  AddReply(body, command, arguments);
  if (group) body.SetText("content", Converted(arguments[kContent]));
  body.SetText("msg_seq", SequenceOf(command));
  return true;
}

// msg_type 2, reply members, msg_seq, keyboard, markdown.
void MarkdownBody(support::JsonDocument& body, const GroupCommand& command,
                  std::span<const std::string> arguments) {
  // The Markdown arguments start at index 2, right after the target; MarkdownOffsets are relative
  // to that start.
  const std::span<const std::string> markdown = arguments.subspan(2, MarkdownOffsets::kCount);
  body.SetInt("msg_type", 2);
  AddReply(body, command, arguments);
  body.SetText("msg_seq", SequenceOf(command));
  AddKeyboard(body, markdown[MarkdownOffsets::kKeyboardJson],
              markdown[MarkdownOffsets::kKeyboardId]);
  AddMarkdown(body, markdown);
}

// Reply members, msg_seq, msg_type 3, ark.
void ArkBody(support::JsonDocument& body, const GroupCommand& command,
             std::span<const std::string> arguments) {
  AddReply(body, command, arguments);
  body.SetText("msg_seq", SequenceOf(command));
  body.SetInt("msg_type", 3);
  // Every kArk row carries a card, so the dereference holds for all of them.
  AddArk(body, *command.card, arguments);
}

// msg_type 2, reply members, keyboard.id, msg_seq; no content.
void ButtonBody(support::JsonDocument& body, const GroupCommand& command,
                std::span<const std::string> arguments) {
  body.SetInt("msg_type", 2);
  AddReply(body, command, arguments);
  // A button message names a keyboard by id and carries no content.
  body.SetText("keyboard.id", arguments[kKeyboardId]);
  body.SetText("msg_seq", SequenceOf(command));
}

std::string Recall(const Services& services, const CallContext& context,
                   const GroupCommand& command, std::span<const std::string> arguments) {
  // The API call line comes before the request; the answer is discarded, so a recall returns an
  // empty text whether or not it worked.
  LogApiCall(services.run_log, context.plugin_name, command.label);
  BotRequest(services, *context.bot,
             ExpandPath(kScenes[static_cast<int>(command.scene)].message,
                        {arguments[kTarget], arguments[kRecalled]}),
             static_cast<int>(net::Method::kDelete));
  return {};
}

}  // namespace

bool IsGroupCommand(int number) { return FindGroupCommand(number) != nullptr; }

std::string UploadMediaAnswer(const Services& services, const accounts::BotRecord& bot,
                              MediaScene scene, std::string_view target, int file_type,
                              UploadForm form, std::string_view payload) {
  support::JsonDocument upload;
  upload.Reset();
  // Uploads the media without the platform sending a message itself; a later message carries the
  // returned file_info.
  upload.SetBool("srv_send_msg", false);
  upload.SetInt("file_type", file_type);
  if (form == UploadForm::kData) {
    // file_type comes from the caller: 1 image, 2 video, 3 voice, 4 file.
    upload.SetText("file_data", support::Base64Encode(payload));
  } else {
    upload.SetText("url", payload);
  }
  return BotRequest(services, bot, ExpandPath(kScenes[static_cast<int>(scene)].files, {target}),
                    static_cast<int>(net::Method::kPost), upload.Serialize());
}

std::string FileInfo(std::string_view answer) {
  support::JsonDocument response;
  response.Parse(answer);
  return response.GetText("file_info");
}

std::optional<std::string> UploadMedia(const Services& services, const CallContext& context,
                                       MediaScene scene, std::string_view target, int file_type,
                                       std::string_view source, bool delete_after_read) {
  const accounts::BotRecord& bot = *context.bot;
  // Any source containing "://" is handed to the platform as an address, without reading or
  // deleting anything locally.
  if (source.find("://") != std::string_view::npos) {
    return FileInfo(
        UploadMediaAnswer(services, bot, scene, target, file_type, UploadForm::kUrl, source));
  }
  const std::optional<std::string> bytes =
      SourceBytes(services, context, source, delete_after_read);
  // Only a refusal by the file reach stops the upload here.
  if (!bytes) return std::nullopt;
  return FileInfo(
      UploadMediaAnswer(services, bot, scene, target, file_type, UploadForm::kData, *bytes));
}

std::string RunGroupCommand(const Services& services, const CallContext& context, int number,
                            std::span<const std::string> arguments) {
  const GroupCommand* command = FindGroupCommand(number);
  // An unknown number or a context without a bot returns an empty text with no log line and no
  // request.
  if (command == nullptr || !context.bot) return {};
  if (command->body == Body::kRecall) {
    // The recall reads index kRecalled (2), so at least three arguments are needed.
    if (arguments.size() <= kRecalled) return {};
    return Recall(services, context, *command, arguments);
  }
  const Layout& layout = *command->layout;
  // For example, a layout with count 5 needs 5 arguments for a group and 6 for a private chat, the
  // sixth being read by AddPrivateReplyMembers.
  const int needed = layout.count + (command->scene == Scene::kUser ? 1 : 0);
  if (static_cast<int>(arguments.size()) < needed) return {};

  const SceneRow& scene = kScenes[static_cast<int>(command->scene)];
  // The button rows have no Debug title and write no Debug line.
  if (!command->debug_title.empty()) {
    LogDebugLine(services, command->debug_title, scene.target_label, layout.debug, arguments);
  }
  support::JsonDocument body;
  body.Reset();
  switch (command->body) {
    case Body::kText:
      // The Debug line has already been written when an image is refused; nothing is sent and the
      // result is empty.
      if (!TextBody(body, *command, services, context, arguments)) return {};
      break;
    case Body::kMarkdown:
      MarkdownBody(body, *command, arguments);
      break;
    case Body::kArk:
      ArkBody(body, *command, arguments);
      break;
    case Body::kButton:
      ButtonBody(body, *command, arguments);
      break;
    // Unreachable: recalls returned above.
    case Body::kRecall:
      break;
  }

  SendSpec spec;
  spec.label = command->label;
  // Messages go to the scene's messages path with the target substituted; the target also appears
  // as the receiver on the success line.
  spec.path = ExpandPath(scene.messages, {arguments[kTarget]});
  spec.body = body.Serialize();
  spec.receiver = arguments[kTarget];
  SetFailure(spec, command->failure, arguments);
  // Only the result text is returned; a caller that needs the rest of the SendResult gets it
  // through context.outcome.
  return Send(services, context, spec).text;
}

}  // namespace ruda::openapi
