#include "openapi/channel_messages.h"

#include <filesystem>
#include <system_error>

#include "net/http_request.h"
#include "openapi/message_parts.h"
#include "support/files.h"
#include "support/json.h"
#include "support/text.h"

namespace ruda::openapi {
namespace {

// Kinds of body; each is built by one function.
enum class Body { kText, kReply, kEmbed, kCustom, kArk, kMarkdown, kRecall, kReaction };

constexpr std::string_view kChannelMessages = "channels/{channel_id}/messages";
constexpr std::string_view kDirectMessages = "dms/{guild_id}/messages";
constexpr std::string_view kChannelMessage = "channels/{channel_id}/messages/{message_id}";
constexpr std::string_view kReaction =
    "channels/{channel_id}/messages/{message_id}/reactions/{type}/{id}";

constexpr int kTarget = 1;
constexpr int kContent = 2;  // text messages
constexpr int kImage = 3;
constexpr int kDeleteFlag = 4;

// Quote reply: channel, quoted message id, content, image URL, msg id, event id.
constexpr int kQuoted = 2, kReplyContent = 3, kReplyImage = 4;
constexpr DebugField kReplyDebug[] = {
    {"发送内容：", 3}, {"图片：", 4}, {"消息ID：", 2}, {"被动消息ID：", 5}, {"事件ID：", 6}};
constexpr Layout kReplyLayout{kReplyDebug, 5, 6, 7};
// Embed: channel, title, prompt, content lines, thumbnail URL, msg id, event id.
constexpr int kEmbedTitle = 2, kEmbedPrompt = 3, kEmbedLines = 4, kEmbedThumbnail = 5;
constexpr DebugField kEmbedDebug[] = {{"大标题：", 2},  {"卡片外显：", 3}, {"发送内容：", 4},
                                      {"配图URL：", 5}, {"消息ID：", 6},   {"事件ID：", 7}};
constexpr Layout kEmbedLayout{kEmbedDebug, 6, 7, 8};
// Custom message: channel, message JSON, msg id, event id.
constexpr int kCustomJson = 2;
constexpr DebugField kCustomDebug[] = {
    {"JSON结构：", 2, DebugShow::kJson}, {"消息ID：", 3}, {"事件ID：", 4}};
constexpr Layout kCustomLayout{kCustomDebug, 3, 4, 5};
// The big image card's Debug text shows the prompt on the subtitle's line.
constexpr DebugField kBigImageDebug[] = {
    {"大标题：", 2},  {"小标题：", 3},  {"卡片外显：", 4, DebugShow::kSameLine},
    {"图片URL：", 5}, {"跳转URL：", 6}, {"消息ID：", 7},
    {"事件ID：", 8}};
constexpr Layout kBigImageLayout{kBigImageDebug, 7, 8, 9};

// The channel's big image card carries the jump URL; its thumbnail card has its own
// description.
constexpr ArkCard kBigImageCard{37, kBigImageKv};
constexpr ArkCard kThumbnailCard{24, kThumbnailKv, "[PavoBot] 卡片消息"};

// Success lines name the guild the platform answers with, except where this is false.
constexpr bool kGuild = true;
constexpr bool kChannel = false;

struct ChannelCommand {
  int number;
  Body body;
  std::string_view path;
  int method;
  const Layout* layout;
  std::string_view target_label;  // the Debug line's first label
  std::string_view label;         // the success line's event and the API call line's label
  std::string_view debug_title;
  Failure failure;
  const ArkCard* card = nullptr;
  bool receiver_is_guild = kGuild;
};

constexpr int kGet = static_cast<int>(net::Method::kGet);
constexpr int kPost = static_cast<int>(net::Method::kPost);
constexpr int kPut = static_cast<int>(net::Method::kPut);
constexpr int kDelete = static_cast<int>(net::Method::kDelete);
constexpr bool kTail = true;
constexpr bool kNoTail = false;

// number, body, path, method, layout, Debug target label, label, Debug title, failure (title,
// tail, arguments it adds), card, receiver
// clang-format off
constexpr ChannelCommand kCommands[] = {
    {2, Body::kText, kChannelMessages, kPost, &kTextLayout, "子频道ID：", "发频道消息",
     "发频道消息", {"×频道消息发送失败×", kTail, {kContent, -1}}},
    {3, Body::kText, kDirectMessages, kPost, &kTextLayout, "频道ID：", "发频道私信",
     "发频道私信", {"×频道私信发送失败×", kTail, {kContent, -1}}},
    {25, Body::kReply, kChannelMessages, kPost, &kReplyLayout, "子频道ID：", "发频道引用消息",
     "发频道引用消息", {"×频道引用消息发送失败×", kTail, {kReplyContent, -1}}},
    {26, Body::kEmbed, kChannelMessages, kPost, &kEmbedLayout, "子频道ID：", "发频道文字卡片消息",
     "发频道文字卡片", {"×频道卡片消息发送失败×", kTail, {kEmbedLines, -1}}},
    {27, Body::kCustom, kChannelMessages, kPost, &kCustomLayout, "子频道ID：", "发频道自定义消息",
     "发频道自定义消息", {"×频道自定义消息发送失败×", kTail, {kCustomJson, -1}}},
    {28, Body::kArk, kChannelMessages, kPost, &kBigImageLayout, "子频道ID：", "发频道大图卡片消息",
     "发频道大图卡片", {"×频道大图卡片消息发送失败×", kNoTail}, &kBigImageCard},
    {44, Body::kArk, kChannelMessages, kPost, &kImageCardLayout, "子频道ID：",
     "发频道缩略图卡片消息", "发频道大图卡片", {"×频道缩略图卡片消息发送失败×", kNoTail},
     &kThumbnailCard},
    {47, Body::kMarkdown, kChannelMessages, kPost, &kMarkdownLayout, "子频道ID：",
     "发频道Markdown消息", "发频道Markdown消息", {"×频道Markdown发送失败×", kTail}, nullptr,
     kChannel},
    {24, Body::kRecall, kChannelMessage, kDelete, nullptr, "", "撤回频道消息", "", {}},
    {61, Body::kReaction, kReaction, kPut, nullptr, "", "发表频道表情表态", "", {}},
    {62, Body::kReaction, kReaction, kDelete, nullptr, "", "删除频道表情表态", "", {}},
    {63, Body::kReaction, kReaction, kGet, nullptr, "", "取频道表情表态用户列表", "", {}},
};
// clang-format on

const ChannelCommand* FindChannelCommand(int number) {
  return FindCommandRow<ChannelCommand>(kCommands, number);
}

void AddReply(support::JsonDocument& body, const Layout& layout,
              std::span<const std::string> arguments) {
  AddReplyMembers(body, ReplyRule::kEventAndMessage, ArgumentAt(arguments, layout.msg_id),
                  ArgumentAt(arguments, layout.event_id));
}

// The form of a text message with a picture, built part by part: "file_image" (the picture's
// bytes), "content" and "msg_id" (empty when none was given). The event id has no part.
std::string MultipartBody(std::string_view image, std::string_view content,
                          std::string_view msg_id) {
  MultipartForm form(image.size() + content.size());
  form.Add(R"(name="file_image"; filename="image")", image);
  form.Add(R"(name="content")", content);
  form.Add(R"(name="msg_id")", msg_id);
  return std::move(form).Finish();
}

// Text alone as JSON: content, then the reply members. With a picture: the multipart form.
// False when the picture is outside the call's file reach (nothing is sent).
bool TextBody(SendSpec& spec, const Services& services, const CallContext& context,
              std::span<const std::string> arguments) {
  const std::string content = Converted(arguments[kContent]);
  if (arguments[kImage].empty()) {
    support::JsonDocument body;
    body.Reset();
    body.SetText("content", content);
    AddReply(body, kTextLayout, arguments);
    spec.body = body.Serialize();
    return true;
  }
  const std::optional<std::string> image =
      SourceBytes(services, context, arguments[kImage], arguments[kDeleteFlag] == "1");
  if (!image) return false;
  spec.body = MultipartBody(*image, content, arguments[kTextLayout.msg_id]);
  spec.headers = MultipartForm::kContentType;
  return true;
}

// content, message_reference.message_id, reply members, image (when given).
void ReplyBody(support::JsonDocument& body, std::span<const std::string> arguments) {
  body.SetText("content", Converted(arguments[kReplyContent]));
  body.SetText("message_reference.message_id", arguments[kQuoted]);
  AddReply(body, kReplyLayout, arguments);
  if (!arguments[kReplyImage].empty()) body.SetText("image", arguments[kReplyImage]);
}

// Reply members, embed title, prompt and thumbnail (each set even when empty), then one field
// per content line.
void EmbedBody(support::JsonDocument& body, std::span<const std::string> arguments) {
  AddReply(body, kEmbedLayout, arguments);
  body.SetText("embed.title", Converted(arguments[kEmbedTitle]));
  body.SetText("embed.prompt", Converted(arguments[kEmbedPrompt]));
  body.SetText("embed.thumbnail.url", Converted(arguments[kEmbedThumbnail]));
  const std::vector<std::string_view> lines = Lines(arguments[kEmbedLines]);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    body.SetText("embed.fields[" + std::to_string(i) + "].name", lines[i]);
  }
}

// The plug-in's JSON as the whole body, the reply members written over it. Text that is not a
// JSON object leaves only the reply members, which the platform refuses.
void CustomBody(support::JsonDocument& body, std::span<const std::string> arguments) {
  if (!body.Parse(arguments[kCustomJson]) || body.Count("") == 0) body.Reset();
  AddReply(body, kCustomLayout, arguments);
}

// Reply members, then the card.
void ArkBody(support::JsonDocument& body, const ChannelCommand& command,
             std::span<const std::string> arguments) {
  AddReply(body, *command.layout, arguments);
  AddArk(body, *command.card, arguments);
}

// Reply members, keyboard, markdown.
void MarkdownBody(support::JsonDocument& body, std::span<const std::string> arguments) {
  const std::span<const std::string> markdown = arguments.subspan(2, MarkdownOffsets::kCount);
  AddReply(body, kMarkdownLayout, arguments);
  AddKeyboard(body, markdown[MarkdownOffsets::kKeyboardJson],
              markdown[MarkdownOffsets::kKeyboardId]);
  AddMarkdown(body, markdown);
}

// Recall and reactions: the request, then the API call line. Only the reaction list returns
// the answer.
std::string Call(const Services& services, const CallContext& context,
                 const ChannelCommand& command, std::span<const std::string> arguments) {
  if (arguments.size() < (command.body == Body::kRecall ? 4u : 5u)) return {};
  std::string path;
  if (command.body == Body::kRecall) {
    path = ExpandPath(command.path, {arguments[1], arguments[2]});
    path += arguments[3] == "1" ? "?hidetip=true" : "?hidetip=false";
  } else {
    path = ExpandPath(command.path, {arguments[1], arguments[2], arguments[3], arguments[4]});
  }
  const std::string answer = BotRequest(services, *context.bot, path, command.method);
  LogApiCall(services.run_log, context.plugin_name, command.label);
  return command.method == kGet ? support::ResponseText(answer) : std::string();
}

}  // namespace

bool IsChannelCommand(int number) { return FindChannelCommand(number) != nullptr; }

std::string RunChannelCommand(const Services& services, const CallContext& context, int number,
                              std::span<const std::string> arguments) {
  const ChannelCommand* command = FindChannelCommand(number);
  if (command == nullptr || !context.bot) return {};
  if (command->layout == nullptr) return Call(services, context, *command, arguments);
  if (static_cast<int>(arguments.size()) < command->layout->count) return {};

  LogDebugLine(services, command->debug_title, command->target_label, command->layout->debug,
               arguments);
  SendSpec spec;
  support::JsonDocument body;
  body.Reset();
  switch (command->body) {
    case Body::kText:
      if (!TextBody(spec, services, context, arguments)) return {};
      break;
    case Body::kReply:
      ReplyBody(body, arguments);
      break;
    case Body::kEmbed:
      EmbedBody(body, arguments);
      break;
    case Body::kCustom:
      CustomBody(body, arguments);
      break;
    case Body::kArk:
      ArkBody(body, *command, arguments);
      break;
    case Body::kMarkdown:
      MarkdownBody(body, arguments);
      break;
    case Body::kRecall:
    case Body::kReaction:
      break;
  }
  if (spec.body.empty()) spec.body = body.Serialize();

  spec.label = command->label;
  spec.path = ExpandPath(command->path, {arguments[kTarget]});
  spec.method = command->method;
  if (command->receiver_is_guild) {
    spec.receiver_member = "guild_id";
  } else {
    spec.receiver = arguments[kTarget];
  }
  SetFailure(spec, command->failure, arguments);
  return Send(services, context, spec).text;
}

}  // namespace ruda::openapi
