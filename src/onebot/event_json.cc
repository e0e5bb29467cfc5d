#include "onebot/event_json.h"

#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "onebot/id_map.h"
#include "onebot/platform_content.h"
#include "onebot/segment.h"
#include "support/json.h"
#include "support/json_fields.h"

namespace ruda::onebot {
namespace {

// The members of a platform frame the events read, found in one pass over its text without
// building a document.
enum class Field : int {
  kType, kId, kContent, kTimestamp, kQuoted, kAuthorId, kAuthorMember, kAuthorUser,
  kAuthorName, kMemberNick, kGroupOpenid, kGroupId, kGuildId, kChannelId, kOpMember, kOpenid,
  kAttachments, kAttachmentType, kAttachmentName, kAttachmentUrl,
};
constexpr std::string_view kFieldPaths[] = {
    "t", "d.id", "d.content", "d.timestamp", "d.message_reference.message_id", "d.author.id",
    "d.author.member_openid", "d.author.user_openid", "d.author.username", "d.member.nick",
    "d.group_openid", "d.group_id", "d.guild_id", "d.channel_id", "d.op_member_openid",
    "d.openid", "d.attachments", "d.attachments[*].content_type", "d.attachments[*].filename",
    "d.attachments[*].url",
};

// Group and private messages. Group messages addressed to the bot lose the platform's mention of
// it, so a leading at-segment of the bot puts it back: clients decide "to me" by that segment.
struct MessageRow {
  std::string_view type;
  std::string_view message_type;  // "group" or "private"
  std::string_view sub_type;
  Field user;  // the sender's openid, first present of user then user_alt
  Field user_alt;
  bool at_self;
};
constexpr MessageRow kMessageRows[] = {
    {"GROUP_AT_MESSAGE_CREATE", "group", "normal", Field::kAuthorMember, Field::kAuthorId, true},
    {"GROUP_MESSAGE_CREATE", "group", "normal", Field::kAuthorMember, Field::kAuthorId, false},
    {"C2C_MESSAGE_CREATE", "private", "friend", Field::kAuthorUser, Field::kAuthorId, false},
};

// Channel messages and channel direct messages through the guild extension: guild, channel, user
// and message ids are the platform's own texts, so they need no numbers.
struct GuildRow {
  std::string_view type;
  std::string_view sub_type;
};
constexpr GuildRow kGuildRows[] = {
    {"AT_MESSAGE_CREATE", "channel"},
    {"MESSAGE_CREATE", "channel"},
    {"DIRECT_MESSAGE_CREATE", "direct"},
};

// Group and friend lifecycle as notices. friend_decrease is not one of the standard's notices
// (the protocol it grew from had no way to see it); clients ignore notice types they do not know.
struct NoticeRow {
  std::string_view type;
  std::string_view notice_type;
  std::string_view sub_type;  // "" for none
  bool in_group;              // group_id and operator_id from the group frame; user_id is the bot
};
constexpr NoticeRow kNoticeRows[] = {
    {"GROUP_ADD_ROBOT", "group_increase", "invite", true},
    {"GROUP_DEL_ROBOT", "group_decrease", "kick_me", true},
    {"FRIEND_ADD", "friend_add", "", false},
    {"FRIEND_DEL", "friend_decrease", "", false},
};

// A compact JSON object written member by member into one buffer (objects nest through Open and
// Close).
class Object {
 public:
  explicit Object(std::size_t reserve = 0) {
    out_.reserve(reserve);
    out_ += '{';
  }
  Object& Int(std::string_view key, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Value(key).append(digits, end);
    return *this;
  }
  Object& Text(std::string_view key, std::string_view value) {
    support::AppendJsonString(value, Value(key));
    return *this;
  }
  Object& Bool(std::string_view key, bool value) {
    Value(key) += value ? "true" : "false";
    return *this;
  }
  Object& Json(std::string_view key, std::string_view json) {
    Value(key) += json;
    return *this;
  }
  // The buffer, after key, for a value written straight into it.
  std::string& Value(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    support::AppendJsonString(key, out_);
    out_ += ':';
    return out_;
  }
  Object& Open(std::string_view key) {
    Value(key) += '{';
    first_ = true;
    return *this;
  }
  Object& Close() {
    out_ += '}';
    first_ = false;
    return *this;
  }
  std::string Done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Room for the whole event at once: a message event is about as long as its frame.
Object Header(std::int64_t time, std::int64_t self_id, std::string_view post_type,
              std::size_t reserve = 0) {
  Object object(reserve);
  object.Int("time", time).Int("self_id", self_id).Text("post_type", post_type);
  return object;
}

const support::JsonFieldSet& FrameFields() {
  static const support::JsonFieldSet set = [] {
    support::JsonFieldSet fields;
    for (std::string_view path : kFieldPaths) fields.Add(path);
    return fields;
  }();
  return set;
}

// A frame read for one event. Texts are views into the frame (or into the reader, for the few
// that carry escapes), valid while the reader lives; a thread's reader keeps its buffers, so a
// steady stream of frames allocates nothing here.
class Frame {
 public:
  bool Read(std::string_view raw) {
    decoded_.clear();
    text_.assign(raw);
    if (fields_.Scan(text_, FrameFields()) && fields_.canonical()) return true;
    // Spaces, repeated or escaped keys: the document's own form is scanned instead.
    support::JsonDocument document;
    if (!document.Parse(raw, support::ParseMode::kRaw)) return false;
    text_ = document.Serialize();
    return fields_.Scan(text_, FrameFields()) && fields_.canonical();
  }

  // A string as the decoding parser reads it, a number as written, true or false; "" for
  // anything else or when missing.
  std::string_view Text(Field field, int element = -1) {
    const int slot = static_cast<int>(field);
    const std::string_view json = fields_.Json(slot, element);
    if (json.empty() || json.front() == '{' || json.front() == '[' || json.front() == 'n') return {};
    if (json.front() != '"') return json;
    const std::string_view content = json.substr(1, json.size() - 2);
    if (content.find('\\') == std::string_view::npos) return content;
    support::JsonDocument value;
    if (!value.Parse(json)) return {};
    return decoded_.emplace_back(value.GetText(""));
  }
  std::string_view FirstText(Field field, Field alt) {
    const std::string_view text = Text(field);
    return text.empty() ? Text(alt) : text;
  }
  int Count(Field field) const { return fields_.Count(static_cast<int>(field)); }

 private:
  std::string text_;
  support::JsonFields fields_;
  std::deque<std::string> decoded_;  // texts with escapes resolved, until the next frame
};

std::vector<Attachment> Attachments(Frame& frame) {
  std::vector<Attachment> out;
  for (int i = 0, n = frame.Count(Field::kAttachments); i < n; ++i) {
    out.push_back({std::string(frame.Text(Field::kAttachmentType, i)),
                   std::string(frame.Text(Field::kAttachmentName, i)),
                   std::string(frame.Text(Field::kAttachmentUrl, i))});
  }
  return out;
}

std::int64_t FrameTime(Frame& frame, std::int64_t now) {
  const std::int64_t time = UnixSeconds(frame.Text(Field::kTimestamp));
  return time > 0 ? time : now;
}

// The frame's content and attachments appended to message (text joining the text before it).
void AppendContent(Frame& frame, const UserRef& user_ref, Message& message) {
  for (Segment& segment :
       FromPlatformContent(frame.Text(Field::kContent), Attachments(frame), user_ref)) {
    if (segment.type == "text") {
      AppendText(message, segment.Get("text"));
    } else {
      message.push_back(std::move(segment));
    }
  }
}

// A reply segment first when the message quotes another; id is what the quoted id becomes.
void AppendQuote(Frame& frame, const std::function<std::string(std::string_view)>& id,
                 Message& message) {
  const std::string_view quoted = frame.Text(Field::kQuoted);
  if (!quoted.empty()) message.push_back({"reply", {{"id", id(quoted)}}});
}

// Text or array form of a message, as the bot's clients asked for, as the value of "message".
void AppendMessage(Object& object, const Message& message, std::string_view raw_message,
                   MessageFormat format) {
  std::string& out = object.Value("message");
  if (format == MessageFormat::kArray) {
    AppendArrayJson(message, out);
  } else {
    support::AppendJsonString(raw_message, out);
  }
}

std::string MessageEvent(const MessageRow& row, const gateway::Event& event,
                         Frame& frame, const BotContext& bot,
                         std::int64_t now, MessageFacts* facts) {
  IdMap& ids = *bot.ids;
  const bool group = row.message_type == "group";
  std::string_view user_openid = frame.FirstText(row.user, row.user_alt);
  if (user_openid.empty()) user_openid = event.form_id;
  const std::int64_t user_id = ids.Number(IdKind::kUser, user_openid);
  std::string_view message_openid = frame.Text(Field::kId);
  if (message_openid.empty()) message_openid = event.msg_id;

  Message message;
  AppendQuote(
      frame,
      [&ids](std::string_view quoted) {
        return std::to_string(ids.Number(IdKind::kMessage, quoted));
      },
      message);
  if (row.at_self) message.push_back({"at", {{"qq", std::to_string(bot.self_id)}}});
  AppendContent(
      frame,
      [&ids](std::string_view openid) { return std::to_string(ids.Number(IdKind::kUser, openid)); },
      message);
  const std::string raw_message = ToCqString(message);
  const std::string_view nickname = frame.Text(Field::kAuthorName);

  const std::int64_t time = FrameTime(frame, now);
  const std::int64_t message_id = ids.Number(IdKind::kMessage, message_openid);
  Object object = Header(time, bot.self_id, "message", 2 * raw_message.size() + 384);
  object.Text("message_type", row.message_type)
      .Text("sub_type", row.sub_type)
      .Int("message_id", message_id);
  std::string_view group_openid;
  std::int64_t group_id = 0;
  if (group) {
    group_openid = frame.FirstText(Field::kGroupOpenid, Field::kGroupId);
    if (group_openid.empty()) group_openid = event.group_id;
    group_id = ids.Number(IdKind::kGroup, group_openid);
    object.Int("group_id", group_id);
  }
  if (facts != nullptr) {
    *facts = {.group = group,
              .chat_openid = std::string(group ? group_openid : user_openid),
              .message_openid = std::string(message_openid),
              .message_id = message_id,
              .user_id = user_id,
              .group_id = group_id,
              .time = time,
              .nickname = std::string(nickname),
              .raw_message = raw_message};
  }
  object.Int("user_id", user_id);
  if (group) object.Json("anonymous", "null");
  AppendMessage(object, message, raw_message, bot.format);
  object.Text("raw_message", raw_message).Int("font", 0);
  object.Open("sender").Int("user_id", user_id).Text("nickname", nickname);
  if (group) object.Text("card", "").Text("role", "member");
  object.Close();
  return object.Done();
}

std::string GuildEvent(const GuildRow& row, Frame& frame,
                       const BotContext& bot, std::int64_t now) {
  const auto same = [](auto id) { return std::string(id); };
  Message message;
  AppendQuote(frame, same, message);
  AppendContent(frame, same, message);
  const std::string raw_message = ToCqString(message);
  const std::string_view user_id = frame.Text(Field::kAuthorId);
  const std::string_view nickname = frame.FirstText(Field::kMemberNick, Field::kAuthorName);
  Object object =
      Header(FrameTime(frame, now), bot.self_id, "message", 2 * raw_message.size() + 384);
  object.Text("message_type", "guild")
      .Text("sub_type", row.sub_type)
      .Text("guild_id", frame.Text(Field::kGuildId))
      .Text("channel_id", frame.Text(Field::kChannelId))
      .Text("user_id", user_id)
      .Text("message_id", frame.Text(Field::kId));
  AppendMessage(object, message, raw_message, bot.format);
  object.Text("raw_message", raw_message)
      .Open("sender")
      .Text("user_id", user_id)
      .Text("nickname", nickname)
      .Close();
  if (!bot.self_user_id.empty()) object.Text("self_tiny_id", bot.self_user_id);
  return object.Done();
}

std::string NoticeEvent(const NoticeRow& row, Frame& frame,
                        const BotContext& bot, std::int64_t now) {
  IdMap& ids = *bot.ids;
  Object object = Header(FrameTime(frame, now), bot.self_id, "notice");
  object.Text("notice_type", row.notice_type);
  if (!row.sub_type.empty()) object.Text("sub_type", row.sub_type);
  if (row.in_group) {
    object.Int("group_id", ids.Number(IdKind::kGroup, frame.Text(Field::kGroupOpenid)))
        .Int("operator_id", ids.Number(IdKind::kUser, frame.Text(Field::kOpMember)))
        .Int("user_id", bot.self_id);
  } else {
    object.Int("user_id", ids.Number(IdKind::kUser, frame.Text(Field::kOpenid)));
  }
  return object.Done();
}

template <typename Row, std::size_t N>
const Row* FindRow(const Row (&rows)[N], std::string_view type) {
  for (const Row& row : rows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

bool Digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string EventJson(const gateway::Event& event, const BotContext& bot, std::int64_t now,
                      MessageFacts* facts) {
  if (bot.ids == nullptr || event.raw.empty()) return {};
  const bool message = event.kind == gateway::EventKind::kGroupMessage ||
                       event.kind == gateway::EventKind::kPrivateMessage;
  const bool guild = event.kind == gateway::EventKind::kChannelMessage ||
                     event.kind == gateway::EventKind::kChannelDirect;
  const NoticeRow* notice = event.kind == gateway::EventKind::kCommonEvent
                                ? FindRow(kNoticeRows, event.event_type)
                                : nullptr;
  if (!message && !guild && notice == nullptr) return {};
  thread_local Frame frame;
  if (!frame.Read(event.raw)) return {};
  if (guild) {
    const GuildRow* row = FindRow(kGuildRows, frame.Text(Field::kType));
    return row != nullptr ? GuildEvent(*row, frame, bot, now) : std::string();
  }
  if (message) {
    const MessageRow* row = FindRow(kMessageRows, frame.Text(Field::kType));
    return row != nullptr ? MessageEvent(*row, event, frame, bot, now, facts) : std::string();
  }
  return NoticeEvent(*notice, frame, bot, now);
}

std::string StatusJson(const Status& status) {
  return Object().Bool("online", status.online).Bool("good", status.good).Done();
}

std::string LifecycleJson(std::int64_t self_id, std::int64_t now, std::string_view sub_type) {
  return Header(now, self_id, "meta_event")
      .Text("meta_event_type", "lifecycle")
      .Text("sub_type", sub_type)
      .Done();
}

std::string HeartbeatJson(std::int64_t self_id, std::int64_t now, std::int64_t interval_ms,
                          const Status& status) {
  return Header(now, self_id, "meta_event")
      .Text("meta_event_type", "heartbeat")
      .Json("status", StatusJson(status))
      .Int("interval", interval_ms)
      .Done();
}

std::int64_t UnixSeconds(std::string_view time) {
  if (!time.empty() && time.size() <= 18 &&
      time.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::stoll(std::string(time));
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  int year, month, day, hour, minute, second;
  if (time.size() < 20 || !Digits(time, 0, 4, year) || time[4] != '-' ||
      !Digits(time, 5, 2, month) || time[7] != '-' || !Digits(time, 8, 2, day) ||
      (time[10] != 'T' && time[10] != 't' && time[10] != ' ') || !Digits(time, 11, 2, hour) ||
      time[13] != ':' || !Digits(time, 14, 2, minute) || time[16] != ':' ||
      !Digits(time, 17, 2, second)) {
    return 0;
  }
  std::size_t pos = 19;
  if (time[pos] == '.') {
    ++pos;
    while (pos < time.size() && time[pos] >= '0' && time[pos] <= '9') ++pos;
  }
  int offset = 0;
  if (pos < time.size() && (time[pos] == 'Z' || time[pos] == 'z') && pos + 1 == time.size()) {
    offset = 0;
  } else if (pos + 6 == time.size() && (time[pos] == '+' || time[pos] == '-')) {
    int off_hour, off_minute;
    if (!Digits(time, pos + 1, 2, off_hour) || time[pos + 3] != ':' ||
        !Digits(time, pos + 4, 2, off_minute) || off_hour > 23 || off_minute > 59) {
      return 0;
    }
    offset = (off_hour * 60 + off_minute) * 60 * (time[pos] == '-' ? -1 : 1);
  } else {
    return 0;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return 0;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace ruda::onebot
