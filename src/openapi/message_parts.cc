/*
 * Builds the shared parts of outgoing message bodies: passive-reply members, "msg_seq" values,
 * markdown, keyboard and ark members written into a JsonDocument by dotted paths, multipart upload
 * forms, Debug lines, failure settings and request paths. Most functions are free functions that
 * write into a caller's JsonDocument or SendSpec. The only process-wide state is the last sequence
 * handed out, which NextSequence updates without a lock. SourceBytes gets a plug-in's file bytes,
 * going through the context's file reach when one is set.
 */
#include "openapi/message_parts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <random>

#include "net/http_request.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/text.h"
#include "support/url.h"

namespace ruda::openapi {
namespace {

// Names are matched as substrings of the event id, not as whole ids, so any id that contains one
// of them counts as passive.
constexpr std::array<std::string_view, 19> kPassiveEvents = {
    "INTERACTION_CREATE",  "GROUP_ADD_ROBOT",     "GROUP_MSG_RECEIVE",    "C2C_MSG_RECEIVE",
    "FRIEND_ADD",          "GROUP_MEMBER_ADD",    "GROUP_MEMBER_REMOVE",  "GUILD_MEMBER_ADD",
    "GUILD_MEMBER_UPDATE", "GUILD_MEMBER_REMOVE", "MESSAGE_REACTION_ADD", "MESSAGE_REACTION_REMOVE",
    "FORUM_THREAD_CREATE", "FORUM_THREAD_UPDATE", "FORUM_THREAD_DELETE",  "FORUM_POST_CREATE",
    "FORUM_POST_DELETE",   "FORUM_REPLY_CREATE",  "FORUM_REPLY_DELETE",
};

// The last "msg_seq" handed out by NextSequence in this process.
std::atomic<std::int64_t> g_last_sequence{0};

}  // namespace

bool IsPassiveEvent(std::string_view event_id) {
  // The dispatcher's filler is never passive, even though it is not empty.
  if (event_id == kNoEventId) return false;
  return std::any_of(kPassiveEvents.begin(), kPassiveEvents.end(), [&](std::string_view name) {
    return event_id.find(name) != std::string_view::npos;
  });
}

void AddReplyMembers(support::JsonDocument& body, ReplyRule rule, std::string_view msg_id,
                     std::string_view event_id) {
  const bool event = IsPassiveEvent(event_id);
  if (event) body.SetText("event_id", event_id);
  // An empty msg_id is never written. Example: kEventOrMessage with msg_id "m1" and event id
  // "GROUP_ADD_ROBOT:x" sets only "event_id"; kEventAndMessage would set both.
  if (!msg_id.empty() && (rule == ReplyRule::kEventAndMessage || !event)) {
    body.SetText("msg_id", msg_id);
  }
}

void AddPrivateReplyMembers(support::JsonDocument& body, std::string_view msg_id,
                            std::string_view event_id, std::string_view wake_up) {
  const bool wake = wake_up == "1";
  // A wake-up message carries neither "event_id" nor "msg_id".
  if (!wake) AddReplyMembers(body, ReplyRule::kEventOrMessage, msg_id, event_id);
  body.SetBool("is_wakeup", wake);
}

std::int64_t TimeSequence(support::WallClock::time_point now) {
  const std::string millis = support::UnixMillisText(now);
  // Example: "1700000000123" splits after 10 digits, giving 1700000000 − 123 = 1699999877. A text
  // shorter than three digits gives split 0, so all of it is the subtracted part.
  const std::size_t split = millis.size() >= 3 ? millis.size() - 3 : 0;
  return support::LeadingInteger(std::string_view(millis).substr(0, split)) -
         support::LeadingInteger(std::string_view(millis).substr(split));
}

std::string NextSequence() {
  const std::int64_t now = TimeSequence(support::WallClock::now());
  std::int64_t last = g_last_sequence.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    // On failure compare_exchange_weak reloads last, so next is recomputed. Two threads reading
    // the same clock therefore still get distinct, rising values. Example: last 100 and now 90
    // gives 101.
    next = std::max(now, last + 1);
  } while (!g_last_sequence.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return std::to_string(next);
}

std::string RandomSequence() {
  // Each thread has its own generator, seeded once, so no lock is needed between threads.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(std::uniform_int_distribution<int>(10000, 999999)(rng));
}

std::string Converted(std::string_view text) { return support::DecodeUnicodeEscapes(text); }

std::optional<std::string> SourceBytes(const Services& services, const CallContext& context,
                                       std::string_view source, bool delete_after_read) {
  // Addresses are fetched; delete_after_read does not apply to them.
  if (source.find("://") != std::string_view::npos) {
    return net::Perform(OutsideRequest(services, std::string(source))).body;
  }
  if (context.reach != nullptr) {
    support::ReachRead read = context.reach->Read(source, delete_after_read);
    // With a reach, reading and deleting go through it. A refusal gives nullopt, not an empty
    // string, so the caller can tell a refusal from an empty file.
    if (read.bytes) return std::move(read.bytes);
    services.run_log.Log({.event = "拒绝文件",
                          .content = read.reason + "：" + std::string(source),
                          .colour = log::kRed,
                          .receiver = "-",
                          .nickname = context.plugin_name,
                          .sender = "-"});
    return std::nullopt;
  }
  const std::filesystem::path file{std::string(source)};
  // Without a reach, an unreadable file gives an empty string. The file is still removed
  // afterwards, and a removal error is ignored.
  std::string bytes = support::ReadFileBytes(file).value_or(std::string());
  if (delete_after_read) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  return bytes;
}

namespace {
// Each part starts with "--" + the boundary; the header line names the boundary alone.
constexpr std::string_view kBoundary = "--WebKitFormBoundary7MA4YWxkTrZu0gW";
// The header line and the part delimiters must name the same boundary; this checks it at compile
// time.
static_assert(MultipartForm::kContentType.ends_with(kBoundary));
}  // namespace

void MultipartForm::Add(std::string_view disposition, std::string_view data,
                        std::string_view content_type) {
  form_ += "--";
  form_ += kBoundary;
  form_ += "\r\nContent-Disposition: form-data; ";
  form_ += disposition;
  if (!content_type.empty()) {
    form_ += "\r\nContent-Type: ";
    form_ += content_type;
  }
  // The blank line ends the part's headers; data follows unchanged.
  form_ += "\r\n\r\n";
  form_ += data;
  form_ += "\r\n";
}

// Called on an rvalue (std::move(form).Finish()); the buffer is moved out after the closing
// delimiter, boundary plus "--".
std::string MultipartForm::Finish() && {
  form_ += "--";
  form_ += kBoundary;
  form_ += "--";
  return std::move(form_);
}

std::vector<std::string_view> Lines(std::string_view text) { return support::Split(text, "\r\n"); }

void AddKeyboard(support::JsonDocument& body, std::string_view keyboard_json,
                 std::string_view keyboard_id) {
  // The filler "无" counts as no keyboard id.
  if (keyboard_id == kNoEventId) keyboard_id = {};
  if (!keyboard_json.empty() && keyboard_id.empty()) {
    // A keyboard that is not JSON is left out; the message still goes.
    body.SetJson("keyboard", Converted(keyboard_json));
  } else if (keyboard_json.empty() && !keyboard_id.empty()) {
    // When both are given, or neither, no keyboard member is added.
    body.SetText("keyboard.id", keyboard_id);
  }
}

void AddMarkdown(support::JsonDocument& body, std::span<const std::string> markdown) {
  using M = MarkdownOffsets;
  // With fewer than 27 arguments no markdown member is added at all.
  if (markdown.size() < static_cast<std::size_t>(M::kCount)) return;
  if (!markdown[M::kContent].empty()) {
    body.SetText("markdown.content", Converted(markdown[M::kContent]));
    // Free content wins: the template id, custom template id and pairs are then ignored.
    return;
  }
  const long long template_id = support::LeadingInteger(markdown[M::kTemplateId]);
  // Clamped to the 32-bit range; for example "99999999999" becomes 2147483647.
  body.SetInt64("markdown.template_id",
                std::clamp<long long>(template_id, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()));
  body.SetText("markdown.custom_template_id", markdown[M::kCustomTemplateId]);
  int params = 0;
  for (int pair = 0; pair < M::kPairs; ++pair) {
    const std::string& key = markdown[M::kFirstPair + 2 * pair];
    const std::string& value = markdown[M::kFirstPair + 2 * pair + 1];
    // An incomplete pair is skipped and the params stay densely numbered. Example: with only pairs
    // 0 and 2 complete, they become params[0] and params[1].
    if (key.empty() || value.empty()) continue;
    const std::string element = "markdown.params[" + std::to_string(params++) + "]";
    body.SetText(element + ".key", key);
    body.SetText(element + ".values[0]", Converted(value));
  }
}

void AddArk(support::JsonDocument& body, const ArkCard& card,
            std::span<const std::string> arguments) {
  body.SetInt("ark.template_id", card.template_id);
  for (std::size_t i = 0; i < card.kv.size(); ++i) {
    const KvRow& row = card.kv[i];
    const std::string entry = "ark.kv[" + std::to_string(i) + "]";
    body.SetText(entry + ".key", row.key);
    // Looked up for every row, even one that does not use it. The index −1 gives an empty view.
    const std::string_view argument = ArgumentAt(arguments, row.argument);
    switch (row.source) {
      case KvSource::kCardText:
        body.SetText(entry + ".value", card.text);
        break;
      case KvSource::kFixed:
        body.SetText(entry + ".value", row.text);
        break;
      case KvSource::kConverted:
        body.SetText(entry + ".value", Converted(argument));
        break;
      case KvSource::kAsGiven:
        body.SetText(entry + ".value", argument);
        break;
      case KvSource::kLines: {
        // Each line, empty ones included, becomes its own obj item. Example: "a\r\nb" gives obj[0]
        // "a" and obj[1] "b".
        const std::vector<std::string_view> lines = Lines(argument);
        for (std::size_t n = 0; n < lines.size(); ++n) {
          const std::string item = entry + ".obj[" + std::to_string(n) + "].obj_kv[0]";
          body.SetText(item + ".key", "desc");
          body.SetText(item + ".value", Converted(lines[n]));
        }
        break;
      }
    }
  }
}

std::string_view ArgumentAt(std::span<const std::string> arguments, int index) {
  // A negative or too-large index gives an empty view, so the tables can use −1 for "none".
  if (index < 0 || static_cast<std::size_t>(index) >= arguments.size()) return {};
  return arguments[index];
}

std::vector<Argument> DebugArguments(std::string_view target_label,
                                     std::span<const DebugField> fields,
                                     std::span<const std::string> arguments) {
  std::vector<Argument> lines;
  lines.reserve(fields.size() + 1);
  // The target always comes first, so lines is never empty when a kSameLine field calls back().
  lines.emplace_back(std::string(target_label), std::string(ArgumentAt(arguments, 1)));
  for (const DebugField& field : fields) {
    const std::string_view value = ArgumentAt(arguments, field.argument);
    switch (field.show) {
      case DebugShow::kText:
        lines.emplace_back(std::string(field.label), std::string(value));
        break;
      case DebugShow::kFlag:
        lines.emplace_back(std::string(field.label), std::string(BoolText(value == "1")));
        break;
      case DebugShow::kJson:
        lines.emplace_back(std::string(field.label), support::BeautifyJson(value));
        break;
      case DebugShow::kSameLine:
        lines.back().second += field.label;
        lines.back().second += value;
        break;
    }
  }
  return lines;
}

void LogDebugLine(const Services& services, std::string_view title, std::string_view target_label,
                  std::span<const DebugField> fields, std::span<const std::string> arguments) {
  // Checked first so the arguments are not formatted when Debug is off.
  if (!services.run_log.debug()) return;
  services.run_log.Debug(DebugText(title, DebugArguments(target_label, fields, arguments)));
}

void SetFailure(SendSpec& spec, const Failure& failure, std::span<const std::string> arguments) {
  spec.failure_title = failure.title;
  spec.failure_tail = failure.tail;
  for (const int index : failure.adds) {
    // A −1 slot adds nothing; an index past the arguments adds an empty text.
    if (index >= 0) spec.failure_arguments.emplace_back(ArgumentAt(arguments, index));
  }
}

// Example: "v2/groups/{group}/messages" with {"g1"} gives "v2/groups/g1/messages". A placeholder
// with no value left is dropped, and extra values are ignored.
std::string ExpandPath(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string path;
  path.reserve(pattern.size() + 64);
  const std::string_view* value = values.begin();
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = pattern.find('}', open);
    // An unclosed "{" stops the scan; the rest of the pattern is copied literally.
    if (close == std::string_view::npos) break;
    path.append(pattern.substr(at, open - at));
    if (value != values.end()) path += support::PercentEncode(*value++);
    at = close + 1;
  }
  // Copies whatever follows the last placeholder.
  path.append(pattern.substr(std::min(at, pattern.size())));
  return path;
}

}  // namespace ruda::openapi
