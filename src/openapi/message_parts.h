#pragma once

// The pieces of a message body that the group, private-chat, channel and direct-message families
// share: passive-reply members, the sequence number, markdown with its keyboard, ark cards as
// data, texts handed over by plug-ins, and request paths.
//
// Any thread; nothing here blocks.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/convention.h"
#include "support/json.h"
#include "support/time_text.h"

namespace ruda::openapi {

// The event id a plug-in left out (the dispatcher's filler).
inline constexpr std::string_view kNoEventId = "无";

// True when the event id names an event the platform accepts as the cause of a passive reply
// (it contains one of the passive-event names, e.g. "GROUP_ADD_ROBOT").
bool IsPassiveEvent(std::string_view event_id);

enum class ReplyRule {
  kEventOrMessage,   // groups and private chats: "event_id" for an event, else "msg_id"
  kEventAndMessage,  // channels and DMs: both may be present
};
// Adds "event_id" and "msg_id" to body by the rule.
void AddReplyMembers(support::JsonDocument& body, ReplyRule rule, std::string_view msg_id,
                     std::string_view event_id);
// A private chat's members: with wake-up "1" only "is_wakeup" true, else the reply members and
// "is_wakeup" false.
void AddPrivateReplyMembers(support::JsonDocument& body, std::string_view msg_id,
                            std::string_view event_id, std::string_view wake_up);

// The time-based "msg_seq" of one clock reading: Unix seconds minus the milliseconds part.
std::int64_t TimeSequence(support::WallClock::time_point now);
// The "msg_seq" of the next group or private message: the time-based value, raised where
// needed so that it is strictly greater than every value given before in this process (the
// platform refuses a reply whose "msg_id" and "msg_seq" it has seen).
std::string NextSequence();
// A random number from 10000 to 999999 (the group markdown's "msg_seq").
std::string RandomSequence();

// Outgoing text conversion of a plug-in's text: "\u" escapes become their characters.
std::string Converted(std::string_view text);
// A text split at CR LF, empty pieces kept.
std::vector<std::string_view> Lines(std::string_view text);

// The bytes of a file a plug-in names: fetched when source is an address (it contains "://"),
// else read from the local file, which is deleted right after when delete_after_read. Empty when
// they cannot be had. With a file reach in the context, a local file it does not give (outside,
// missing, not a regular file) is neither read nor deleted: nullopt, with a red run-log line
// naming the plug-in, the file and why; the command then sends nothing.
std::optional<std::string> SourceBytes(const Services& services, const CallContext& context,
                                       std::string_view source, bool delete_after_read);

// A multipart form with the one boundary the system's forms use; lines end in CR LF.
class MultipartForm {
 public:
  // The request header line that names the boundary.
  static constexpr std::string_view kContentType =
      "Content-Type: multipart/form-data; boundary=--WebKitFormBoundary7MA4YWxkTrZu0gW";

  explicit MultipartForm(std::size_t expected_size = 0) { form_.reserve(expected_size + 400); }
  // One part: its Content-Disposition parameters after "form-data; " (e.g. name="file"), a
  // "Content-Type" line when content_type is not empty, then the data.
  void Add(std::string_view disposition, std::string_view data, std::string_view content_type = {});
  // The form with its closing delimiter.
  std::string Finish() &&;

 private:
  std::string form_;
};

// The 27 markdown arguments, by their offset from the first (the markdown content).
struct MarkdownOffsets {
  static constexpr int kContent = 0, kTemplateId = 1, kCustomTemplateId = 2, kFirstPair = 3,
                       kPairs = 10, kMsgId = 23, kKeyboardJson = 24, kEventId = 25,
                       kKeyboardId = 26, kCount = 27;
};
// The keyboard rule: the keyboard JSON (converted, as an object) when only it is given, the
// keyboard id when only it is given, nothing when both or neither are. The filler "无" as a
// keyboard id counts as none.
void AddKeyboard(support::JsonDocument& body, std::string_view keyboard_json,
                 std::string_view keyboard_id);
// "markdown": free content when the content is not empty, else template mode (template id as a
// number, custom template id, the complete key/value pairs in order). markdown: the 27 markdown
// arguments.
void AddMarkdown(support::JsonDocument& body, std::span<const std::string> markdown);

// Where an ark kv value comes from.
enum class KvSource {
  kCardText,   // the card's own description text
  kFixed,      // the row's own text
  kConverted,  // a command argument, outgoing text conversion
  kAsGiven,    // a command argument as the plug-in gave it
  kLines,      // a command argument split at CR LF: one "obj" item ("desc") per line, converted
};
struct KvRow {
  std::string_view key;
  KvSource source;
  int argument;  // index into the command's arguments (argument 1 is index 0)
  std::string_view text = {};
};
struct ArkCard {
  int template_id;
  std::span<const KvRow> kv;
  std::string_view text = {};  // for kCardText rows
};

// The kv rows of the three cards; argument indexes follow kTextCardLayout and kImageCardLayout.
// Text card (template 23): a description, the prompt, the content one item per line.
inline constexpr KvRow kTextCardKv[] = {{"#DESC#", KvSource::kCardText, -1},
                                        {"#PROMPT#", KvSource::kConverted, 2},
                                        {"#LIST#", KvSource::kLines, 3}};
// Big image card (template 37). Only the channel card has the last row (the jump URL).
inline constexpr KvRow kBigImageKv[] = {{"#PROMPT#", KvSource::kConverted, 4},
                                        {"#METATITLE#", KvSource::kConverted, 2},
                                        {"#METASUBTITLE#", KvSource::kConverted, 3},
                                        {"#METACOVER#", KvSource::kAsGiven, 5},
                                        {"#METAURL#", KvSource::kAsGiven, 6}};
// Thumbnail card (template 24).
inline constexpr KvRow kThumbnailKv[] = {
    {"#DESC#", KvSource::kCardText, -1},
    {"#PROMPT#", KvSource::kConverted, 4},
    {"#TITLE#", KvSource::kConverted, 2},
    {"#METADESC#", KvSource::kConverted, 3},
    {"#IMG#", KvSource::kAsGiven, 5},
    {"#LINK#", KvSource::kAsGiven, 6},
    {"#SUBTITLE#", KvSource::kFixed, -1, "Bee框架 - 卡片消息"}};
// "ark.template_id" and the kv entries in row order.
void AddArk(support::JsonDocument& body, const ArkCard& card,
            std::span<const std::string> arguments);

// How a Debug line shows an argument.
enum class DebugShow {
  kText,
  kFlag,      // "真" when the argument is "1", else "假"
  kJson,      // passed through the JSON beautifier
  kSameLine,  // label and value appended to the line before
};
struct DebugField {
  std::string_view label;  // ends in "："
  int argument;            // index into the command's arguments (argument 1 is index 0)
  DebugShow show = DebugShow::kText;
};
// Where a message command's texts stand, by kind of command; the same in every family.
struct Layout {
  std::span<const DebugField> debug;  // the Debug lines after the target's
  int msg_id;
  int event_id;
  // How many arguments the command reads, argument 1 included; a private chat's wake-up flag
  // follows them.
  int count;
};
inline constexpr DebugField kTextDebug[] = {{"发送内容：", 2},
                                            {"图片：", 3},
                                            {"发送完毕后删除图片：", 4, DebugShow::kFlag},
                                            {"消息ID：", 5},
                                            {"事件ID：", 6}};
inline constexpr DebugField kMarkdownDebug[] = {
    {"模板ID：", 4}, {"消息ID：", 25}, {"事件ID：", 27}};
inline constexpr DebugField kTextCardDebug[] = {
    {"卡片外显：", 2}, {"发送内容：", 3}, {"消息ID：", 4}, {"事件ID：", 5}};
inline constexpr DebugField kImageCardDebug[] = {
    {"大标题：", 2},  {"小标题：", 3}, {"卡片外显：", 4}, {"图片URL：", 5},
    {"跳转URL：", 6}, {"消息ID：", 7}, {"事件ID：", 8}};
// target, content, image, delete flag, msg id, event id[, wake-up]
inline constexpr Layout kTextLayout{kTextDebug, 5, 6, 7};
// target, the 27 markdown arguments[, wake-up]
inline constexpr Layout kMarkdownLayout{kMarkdownDebug, 2 + MarkdownOffsets::kMsgId,
                                        2 + MarkdownOffsets::kEventId, 2 + MarkdownOffsets::kCount};
// target, prompt, content lines, msg id, event id[, wake-up]
inline constexpr Layout kTextCardLayout{kTextCardDebug, 4, 5, 6};
// target, title, subtitle, prompt, image URL, jump URL, msg id, event id[, wake-up]
inline constexpr Layout kImageCardLayout{kImageCardDebug, 7, 8, 9};
// target, keyboard id, msg id, event id[, wake-up]
inline constexpr Layout kButtonLayout{{}, 3, 4, 5};

// The Debug arguments of a command: the target (argument 2) under target_label, then the fields.
std::vector<Argument> DebugArguments(std::string_view target_label,
                                     std::span<const DebugField> fields,
                                     std::span<const std::string> arguments);
// A sending command's Debug line ("↑调用" + title, then its arguments), when Debug is on. Written
// before the command reads, fetches or uploads anything, so that the line shows what was asked
// even when that step hangs or fails.
void LogDebugLine(const Services& services, std::string_view title, std::string_view target_label,
                  std::span<const DebugField> fields, std::span<const std::string> arguments);

// The failure line of a command: its title, and which arguments follow the answer.
struct Failure {
  std::string_view title;              // begins and ends with "×"
  bool tail = true;                    // false: nothing follows the answer, not even a line break
  std::array<int, 2> adds = {-1, -1};  // argument indexes; -1: none
};
// Fills the failure members of a send.
void SetFailure(SendSpec& spec, const Failure& failure, std::span<const std::string> arguments);

// The row of a family's command table whose "number" is number; null when there is none.
template <typename Row>
const Row* FindCommandRow(std::span<const Row> rows, int number) {
  for (const Row& row : rows) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// The argument at index, or "" beyond the list.
std::string_view ArgumentAt(std::span<const std::string> arguments, int index);

// A request path from a pattern with named placeholders ("v2/groups/{group}/messages"): each
// placeholder in turn takes the next value, percent-encoded so that an id from a plug-in can
// neither leave its path segment nor add a query.
std::string ExpandPath(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace ruda::openapi
