#include "gateway/frame_decoder.h"

#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

#include "gateway/event_tables.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::gateway {
namespace {

using support::JsonDocument;
using tables::EventRow;
using tables::MessageRow;
using tables::Scene;

constexpr std::uint32_t kReadyColour = 0xFF0090;  // 16711824
constexpr std::string_view kInvalidSessionText =
    "×发送代码有误，请重新登录。可能是因为机器人类型选错而导致的或者查看下方错误提示\r\n";

enum class Shape { kMessage, kChannelEvent, kCommonEvent, kInteraction, kReady, kIgnored };

struct Entry {
  Shape shape;
  const MessageRow* message = nullptr;  // kMessage
  const EventRow* event = nullptr;      // kChannelEvent, kCommonEvent
};

struct Lookup {
  std::unordered_map<std::string_view, Entry> by_type;
  const EventRow* interaction[4] = {};  // by Scene
};

const Lookup& Tables() {
  static const Lookup lookup = [] {
    Lookup l;
    for (const MessageRow& row : tables::MessageRows()) {
      l.by_type.emplace(row.type, Entry{Shape::kMessage, &row, nullptr});
    }
    auto add_events = [&l](std::span<const EventRow> rows, Shape shape) {
      for (const EventRow& row : rows) {
        if (row.scene != Scene::kNone) {
          l.interaction[static_cast<int>(row.scene)] = &row;
          l.by_type.emplace(row.type, Entry{Shape::kInteraction});
          continue;
        }
        l.by_type.emplace(row.type, Entry{shape, nullptr, &row});
        for (std::string_view alias : row.aliases) {
          if (!alias.empty()) l.by_type.emplace(alias, Entry{shape, nullptr, &row});
        }
      }
    };
    add_events(tables::ChannelEventRows(), Shape::kChannelEvent);
    add_events(tables::CommonEventRows(), Shape::kCommonEvent);
    l.by_type.emplace("READY", Entry{Shape::kReady});
    for (std::string_view type : tables::IgnoredTypes()) {
      l.by_type.emplace(type, Entry{Shape::kIgnored});
    }
    return l;
  }();
  return lookup;
}

// Fills a field template (see event_tables.h) from the frame, appending to out.
void AppendExpanded(std::string_view tpl, const JsonDocument& doc, std::string& out) {
  if (tpl.size() > 2 && tpl.front() == '{' && tpl.find('}') == tpl.size() - 1 &&
      !tpl.starts_with("{json:")) {
    doc.AppendText(tpl.substr(1, tpl.size() - 2), out);
    return;
  }
  std::size_t pos = 0;
  while (pos < tpl.size()) {
    const std::size_t open = tpl.find('{', pos);
    const std::size_t close = open == std::string_view::npos ? open : tpl.find('}', open);
    if (close == std::string_view::npos) {
      out.append(tpl.substr(pos));
      break;
    }
    out.append(tpl.substr(pos, open - pos));
    std::string_view ref = tpl.substr(open + 1, close - open - 1);
    if (ref.starts_with("json:")) {
      out += doc.Serialize(ref.substr(5));
    } else {
      doc.AppendText(ref, out);
    }
    pos = close + 1;
  }
}

std::string Expand(std::string_view tpl, const JsonDocument& doc) {
  std::string out;
  AppendExpanded(tpl, doc, out);
  return out;
}

// Fills a record field from its template, reusing the field's storage.
void Fill(std::string& field, std::string_view tpl, const JsonDocument& doc) {
  field.clear();
  AppendExpanded(tpl, doc, field);
}

// Removes every "<@!" + user_id + "> " (ASCII case-insensitive), left to right without rescanning.
std::string RemoveBotMention(const std::string& content, std::string_view user_id) {
  std::string mention = "<@!";
  mention += user_id;
  mention += "> ";
  std::size_t hit = support::FindIgnoreCase(content, mention);
  if (hit == std::string::npos) return content;
  std::string out;
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = support::FindIgnoreCase(content, mention, pos)) {
    out.append(content, pos, hit - pos);
    pos = hit + mention.size();
  }
  out.append(content, pos, std::string::npos);
  return out;
}

// The message text plug-ins see: content with the bot's mention handled, trimmed, and a picture
// tag per image attachment; written into text.
void MessageText(const MessageRow& row, const JsonDocument& doc, const accounts::BotRecord& bot,
                 std::string& text) {
  std::string& content = text;
  content.clear();
  doc.AppendText("d.content", content);
  switch (row.mention) {
    case tables::Mention::kKeep:
      break;
    case tables::Mention::kStripBotMention:
      content = RemoveBotMention(content, bot.Text(accounts::BotText::kUserId));
      break;
    case tables::Mention::kTextAfterMention:
      if (doc.GetBool("d.mentions[0].is_you")) {
        const std::size_t end = content.find('>');
        content.erase(0, end == std::string::npos ? content.size() : end + 1);
      }
      break;
  }
  const std::string_view trimmed = support::TrimSpaces(content);
  const std::size_t lead = static_cast<std::size_t>(trimmed.data() - content.data());
  const std::size_t length = trimmed.size();
  content.resize(lead + length);
  content.erase(0, lead);

  const int attachments = doc.Count("d.attachments");
  thread_local std::string path;
  for (int i = 0; i < attachments; ++i) {
    path = "d.attachments[";
    char digits[16];
    const auto [digits_end, unused] = std::to_chars(digits, digits + sizeof(digits), i);
    path.append(digits, digits_end);
    path += "].";
    const std::size_t base = path.size();
    path += "content_type";
    if (!doc.GetText(path).starts_with("image")) continue;
    path.resize(base);
    path += "filename";
    text += "[pic=";
    const std::size_t name_at = text.size();
    doc.AppendText(path, text);
    const std::size_t dot = text.find('.', name_at);
    text.resize(dot == std::string::npos ? name_at : dot);
    path.resize(base);
    path += "url";
    text += ",url=";
    doc.AppendText(path, text);
    text += ']';
  }
}

// The frame as an event's raw text. Frames from the platform are compact, and then the text itself
// is taken instead of serialising the document again.
void SetRawText(Event& event, const std::string& frame, const JsonDocument& doc) {
  if (doc.ParsedTextWasCompact()) {
    event.raw.assign(frame);
  } else {
    event.raw = doc.Serialize();
  }
  event.raw_parsed = true;
}

// The parse document of this thread, kept for its capacity; a nested decode on the same thread gets
// a fresh one.
class DocumentLease {
 public:
  DocumentLease() {
    if (!busy_) {
      busy_ = true;
      doc_ = &kept_;
    }
  }
  ~DocumentLease() {
    if (doc_ != &kept_) return;
    busy_ = false;
    // A huge frame would pin its buffers for the thread's life.
    if (large_) {
      kept_ = JsonDocument();
      std::string().swap(kept_text_);
    }
  }
  JsonDocument& doc() { return *doc_; }
  // A buffer for the frame text, kept with the document.
  std::string& text() { return doc_ == &kept_ ? kept_text_ : own_text_; }
  void NoteSize(std::size_t bytes) { large_ = bytes > kKeepBytes; }

 private:
  static constexpr std::size_t kKeepBytes = 256 * 1024;
  static thread_local JsonDocument kept_;
  static thread_local std::string kept_text_;
  static thread_local bool busy_;
  JsonDocument own_;
  std::string own_text_;
  JsonDocument* doc_ = &own_;
  bool large_ = false;
};
thread_local JsonDocument DocumentLease::kept_;
thread_local std::string DocumentLease::kept_text_;
thread_local bool DocumentLease::busy_ = false;

Event& NewEvent(EventBatch& out, EventKind kind, const accounts::BotRecord& bot) {
  Event& event = out.Add();
  event.kind = kind;
  event.bot_number = bot.bot_number.load(std::memory_order_relaxed);
  event.bot_id = bot.id;
  return event;
}

}  // namespace

void ResolveMarkupEscapes(std::string& text) {
  char* const data = text.data();
  const std::size_t size = text.size();
  const void* first = std::memchr(data, '\\', size);
  if (first == nullptr) return;
  std::size_t read = static_cast<const char*>(first) - data;
  std::size_t write = read;
  while (read < size) {
    // data[read] is a backslash.
    const std::size_t rest = size - read;
    char resolved = 0;
    if (rest >= 6 && data[read + 1] == 'u' && data[read + 2] == '0' && data[read + 3] == '0') {
      if (data[read + 4] == '2' && data[read + 5] == '6') resolved = '&';
      if (data[read + 4] == '3' && data[read + 5] == 'c') resolved = '<';
      if (data[read + 4] == '3' && data[read + 5] == 'e') resolved = '>';
    }
    if (resolved != 0) {
      data[write++] = resolved;
      read += 6;
    } else {
      // Any other escape, the escaped character included (so "\\" never starts one).
      const std::size_t keep = rest >= 2 ? 2 : 1;
      std::memmove(data + write, data + read, keep);
      write += keep;
      read += keep;
    }
    const void* next = read < size ? std::memchr(data + read, '\\', size - read) : nullptr;
    const std::size_t stop = next == nullptr ? size : static_cast<const char*>(next) - data;
    std::memmove(data + write, data + read, stop - read);
    write += stop - read;
    read = stop;
  }
  text.resize(write);
}

FrameDecoder::FrameDecoder(accounts::BotTable& bots, log::RunLog& run_log, EventSink sink,
                           SessionEvents& session, RestartFn restart)
    : bots_(bots),
      log_(run_log),
      sink_(std::move(sink)),
      session_(session),
      restart_(std::move(restart)) {
  Tables();  // built here rather than on the first frame
}

void FrameDecoder::Decode(std::string frame, int bot_number) {
  accounts::BotPtr bot = bots_.Find(bot_number);
  if (bot == nullptr) return;
  Decode(std::move(frame), *bot);
}

template <typename F>
bool FrameDecoder::Guarded(const F& work) {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    try {
      log_.Log("错误", std::string("事件解码失败：") + e.what(), log::kRed, "", "", "");
    } catch (...) {
    }
  } catch (...) {
  }
  return false;
}

void FrameDecoder::Decode(std::string frame, accounts::BotRecord& bot) {
  EventBatch batch;
  Decode(frame, bot, batch);
  for (std::size_t i = 0; i < batch.size() && sink_; ++i) {
    Guarded([&] { sink_(std::move(batch[i])); });
  }
}

void FrameDecoder::Decode(std::string_view frame, accounts::BotRecord& bot, EventBatch& out) {
  const std::size_t before = out.size();
  if (!Guarded([&] { DecodeUnguarded(frame, bot, out); })) out.Truncate(before);
}

void FrameDecoder::DecodeUnguarded(std::string_view payload, accounts::BotRecord& bot,
                                   EventBatch& out) {
  DocumentLease lease;
  lease.NoteSize(payload.size());
  // A copy the escapes are resolved in; the parsed document points into it.
  std::string& frame = lease.text();
  frame.assign(payload);
  ResolveMarkupEscapes(frame);
  JsonDocument& doc = lease.doc();
  if (!doc.Parse(frame, support::ParseMode::kRaw)) {
    // Nothing to show but the empty document; the account's session fields stay as they were.
    log_.Debug("null");
    return;
  }
  if (log_.debug()) log_.Debug(support::BeautifyJson(doc.Serialize()));

  auto unknown_frame = [&] {
    const std::string text = doc.Serialize();
    if (text == "null") return;
    log_.Log("未知", support::BeautifyJson(text), log::kRed, "", "", "");
  };

  switch (doc.GetInt("op")) {
    case 0:
      break;
    case 7:
      session_.OnReconnectRequested(bot);
      return;
    case 9: {
      const int seen = invalid_sessions_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (seen >= 4 && restart_) {
        log_.Log(
            "错误",
            "账号 " + bot.appid + " 第" + std::to_string(seen) + "次收到无效会话（op 9），重启框架",
            log::kRed, "", "", "");
        restart_();
      }
      log_.Log("错误", std::string(kInvalidSessionText) + support::BeautifyJson(doc.Serialize()),
               log::kRed, "", "", "");
      session_.OnInvalidSession(bot);
      return;
    }
    case 10: {
      const int interval = doc.GetInt("d.heartbeat_interval");
      int unset = 0;
      bot.heartbeat_interval.compare_exchange_strong(unset, interval, std::memory_order_relaxed);
      session_.OnHello(bot, interval);
      return;
    }
    case 11:
      return;
    default:
      unknown_frame();
      return;
  }

  // Dispatch. The sequence number is kept for every dispatch, before the type is looked at; a
  // frame without a usable "s" leaves it as it was (a heartbeat or resume must not go back to 0).
  // Frames of one connection are decoded on several receive threads at once, so a later frame
  // may finish first: the number only grows, except at READY, which starts a new session.
  thread_local std::string type;
  type.clear();
  doc.AppendText("t", type);
  {
    thread_local std::string seq;
    seq.clear();
    doc.AppendText("s", seq);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(seq.data(), seq.data() + seq.size(), value);
    if (error == std::errc() && end == seq.data() + seq.size()) {
      if (type == "READY") {
        bot.last_seq.store(value, std::memory_order_relaxed);
      } else {
        std::int64_t seen = bot.last_seq.load(std::memory_order_relaxed);
        while (seen < value &&
               !bot.last_seq.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
      }
    }
  }

  const Lookup& lookup = Tables();
  const auto found = lookup.by_type.find(type);
  if (found == lookup.by_type.end()) {
    unknown_frame();
    return;
  }
  const Entry& entry = found->second;

  auto emit_event = [&](const EventRow& row, EventKind kind) {
    Event& event = NewEvent(out, kind, bot);
    event.event_type = row.type;
    Fill(event.guild_id, row.guild_id, doc);
    Fill(event.channel_id, row.channel_id, doc);
    Fill(event.group_id, row.group_id, doc);
    Fill(event.form_id, row.form_id, doc);
    Fill(event.operator_id, row.operator_id, doc);
    Fill(event.msg, row.msg, doc);
    doc.AppendText("id", event.event_id);
    event.msg_id = event.event_id;
    SetRawText(event, frame, doc);
    if (log_.filter(row.filter)) {
      log_.Log(std::string(row.log_event),
               row.log_content.empty() ? event.msg : Expand(row.log_content, doc), row.colour,
               Expand(row.receiver, doc), Expand(row.nickname, doc), Expand(row.sender, doc));
    }
  };

  switch (entry.shape) {
    case Shape::kIgnored:
      return;
    case Shape::kReady: {
      std::string user_id = doc.GetText("d.user.id");
      bot.SetText(accounts::BotText::kUserId, user_id);
      bot.SetText(accounts::BotText::kSessionId, doc.GetText("d.session_id"));
      bot.online.store(1, std::memory_order_relaxed);
      if (bot.kind == accounts::kKindWebSocket && session_.LoginPending()) {
        log_.Log("登录", "登录成功！", kReadyColour, "", doc.GetText("d.user.username"),
                 std::move(user_id));
      }
      session_.OnReady(bot);
      return;
    }
    case Shape::kMessage: {
      const MessageRow& row = *entry.message;
      Event& event = NewEvent(out, row.kind, bot);
      MessageText(row, doc, bot, event.msg);
      if (event.msg.empty()) {
        out.Truncate(out.size() - 1);
        return;
      }
      if (log_.filter(row.filter)) {
        bot.received.fetch_add(1, std::memory_order_relaxed);
        log_.Log(std::string(row.log_event), event.msg, tables::kMessageColour,
                 Expand(row.receiver, doc), Expand(row.nickname, doc), Expand(row.sender, doc));
      }
      doc.AppendText("d.id", event.msg_id);
      doc.AppendText("d.author.id", event.form_id);
      if (row.kind == EventKind::kGroupMessage) {
        doc.AppendText("d.group_id", event.group_id);
      } else if (row.kind != EventKind::kPrivateMessage) {
        doc.AppendText("d.guild_id", event.guild_id);
        doc.AppendText("d.channel_id", event.channel_id);
      }
      doc.AppendText("id", event.event_id);
      SetRawText(event, frame, doc);
      return;
    }
    case Shape::kChannelEvent:
      emit_event(*entry.event, EventKind::kChannelEvent);
      return;
    case Shape::kCommonEvent:
      emit_event(*entry.event, EventKind::kCommonEvent);
      return;
    case Shape::kInteraction: {
      Scene scene = Scene::kNone;
      if (!doc.GetText("d.user_openid").empty()) {
        scene = Scene::kPrivate;
      } else if (!doc.GetText("d.group_member_openid").empty()) {
        scene = Scene::kGroup;
      } else if (!doc.GetText("d.channel_id").empty()) {
        scene = Scene::kChannel;
      }
      const EventRow* row = lookup.interaction[static_cast<int>(scene)];
      if (row == nullptr) return;  // no scene: nothing to deliver
      emit_event(*row,
                 scene == Scene::kChannel ? EventKind::kChannelEvent : EventKind::kCommonEvent);
      return;
    }
  }
}

}  // namespace ruda::gateway
