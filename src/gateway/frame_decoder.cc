#include "gateway/frame_decoder.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gateway/event_tables.h"
#include "support/json.h"
#include "support/json_fields.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::gateway {
namespace {

using support::JsonDocument;
using support::JsonFields;
using support::JsonFieldSet;
using tables::EventRow;
using tables::MessageRow;
using tables::Scene;

// A field template (see event_tables.h) read once: literal text, and the slots of the values it
// refers to in the frame's field set.
class Template {
 public:
  Template() = default;
  Template(std::string_view tpl, JsonFieldSet& fields) {
    std::size_t pos = 0;
    while (pos < tpl.size()) {
      const std::size_t open = tpl.find('{', pos);
      const std::size_t close = open == std::string_view::npos ? open : tpl.find('}', open);
      if (close == std::string_view::npos) {
        pieces_.push_back({tpl.substr(pos), kLiteral});
        break;
      }
      if (open > pos) pieces_.push_back({tpl.substr(pos, open - pos), kLiteral});
      std::string_view ref = tpl.substr(open + 1, close - open - 1);
      const bool json = ref.starts_with("json:");
      if (json) ref.remove_prefix(5);
      const int slot = fields.Add(ref);
      if (slot < 0) throw std::logic_error("event table path not readable: " + std::string(ref));
      pieces_.push_back({{}, slot, json});
      pos = close + 1;
    }
  }

  bool empty() const { return pieces_.empty(); }

  // Appends the template filled from the frame.
  void AppendTo(const JsonFields& frame, std::string& out) const {
    for (const Piece& piece : pieces_) {
      if (piece.slot == kLiteral) {
        out.append(piece.text);
      } else if (piece.json) {
        out.append(frame.Json(piece.slot));
      } else {
        frame.AppendText(piece.slot, out);
      }
    }
  }
  // Fills a record field, reusing its storage.
  void Fill(const JsonFields& frame, std::string& field) const {
    field.clear();
    AppendTo(frame, field);
  }

 private:
  static constexpr int kLiteral = -1;
  struct Piece {
    std::string_view text;
    int slot = kLiteral;
    bool json = false;
  };
  std::vector<Piece> pieces_;
};

struct CompiledMessage {
  const MessageRow* row;
  Template receiver, nickname, sender;
};

struct CompiledEvent {
  const EventRow* row;
  Template guild_id, channel_id, group_id, form_id, operator_id, msg, log_content, receiver,
      nickname, sender;
};

enum class Shape { kMessage, kChannelEvent, kCommonEvent, kInteraction, kReady, kResumed, kIgnored };

struct Entry {
  Shape shape;
  const CompiledMessage* message = nullptr;  // kMessage
  const CompiledEvent* event = nullptr;      // kChannelEvent, kCommonEvent
};

// The values the decoder reads from a frame, each by its slot in the field set.
struct Slots {
  int op, s, t, id;
  int heartbeat_interval, user_id, session_id, username;
  int content, mention_is_you, attachments, attachment_type, attachment_name, attachment_url;
  int message_id, author_id, group_id, guild_id, channel_id;
  int user_openid, group_member_openid;
};

struct Lookup {
  JsonFieldSet fields;
  Slots slots{};
  std::vector<CompiledMessage> messages;
  std::vector<CompiledEvent> events;
  std::unordered_map<std::string_view, Entry> by_type;
  const CompiledEvent* interaction[4] = {};  // by Scene
};

const Lookup& Tables() {
  static const Lookup lookup = [] {
    Lookup l;
    JsonFieldSet& f = l.fields;
    l.slots = Slots{
        .op = f.Add("op"),
        .s = f.Add("s"),
        .t = f.Add("t"),
        .id = f.Add("id"),
        .heartbeat_interval = f.Add("d.heartbeat_interval"),
        .user_id = f.Add("d.user.id"),
        .session_id = f.Add("d.session_id"),
        .username = f.Add("d.user.username"),
        .content = f.Add("d.content"),
        .mention_is_you = f.Add("d.mentions[0].is_you"),
        .attachments = f.Add("d.attachments"),
        .attachment_type = f.Add("d.attachments[*].content_type"),
        .attachment_name = f.Add("d.attachments[*].filename"),
        .attachment_url = f.Add("d.attachments[*].url"),
        .message_id = f.Add("d.id"),
        .author_id = f.Add("d.author.id"),
        .group_id = f.Add("d.group_id"),
        .guild_id = f.Add("d.guild_id"),
        .channel_id = f.Add("d.channel_id"),
        .user_openid = f.Add("d.user_openid"),
        .group_member_openid = f.Add("d.group_member_openid"),
    };
    // Reserved up front: entries point into these vectors.
    l.messages.reserve(tables::MessageRows().size());
    l.events.reserve(tables::ChannelEventRows().size() + tables::CommonEventRows().size());
    for (const MessageRow& row : tables::MessageRows()) {
      l.messages.push_back(
          {&row, Template(row.receiver, f), Template(row.nickname, f), Template(row.sender, f)});
      l.by_type.emplace(row.type, Entry{Shape::kMessage, &l.messages.back(), nullptr});
    }
    auto add_events = [&l, &f](std::span<const EventRow> rows, Shape shape) {
      for (const EventRow& row : rows) {
        l.events.push_back({&row, Template(row.guild_id, f), Template(row.channel_id, f),
                            Template(row.group_id, f), Template(row.form_id, f),
                            Template(row.operator_id, f), Template(row.msg, f),
                            Template(row.log_content, f), Template(row.receiver, f),
                            Template(row.nickname, f), Template(row.sender, f)});
        const CompiledEvent* event = &l.events.back();
        if (row.scene != Scene::kNone) {
          l.interaction[static_cast<int>(row.scene)] = event;
          l.by_type.emplace(row.type, Entry{Shape::kInteraction});
          continue;
        }
        l.by_type.emplace(row.type, Entry{shape, nullptr, event});
        for (std::string_view alias : row.aliases) {
          if (!alias.empty()) l.by_type.emplace(alias, Entry{shape, nullptr, event});
        }
      }
    };
    add_events(tables::ChannelEventRows(), Shape::kChannelEvent);
    add_events(tables::CommonEventRows(), Shape::kCommonEvent);
    l.by_type.emplace("READY", Entry{Shape::kReady});
    l.by_type.emplace("RESUMED", Entry{Shape::kResumed});
    for (std::string_view type : tables::IgnoredTypes()) {
      l.by_type.emplace(type, Entry{Shape::kIgnored});
    }
    return l;
  }();
  return lookup;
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
void MessageText(const MessageRow& row, const JsonFields& frame, const Slots& slots,
                 const accounts::BotRecord& bot, std::string& text) {
  std::string& content = text;
  content.clear();
  frame.AppendText(slots.content, content);
  switch (row.mention) {
    case tables::Mention::kKeep:
      break;
    case tables::Mention::kStripBotMention:
      content = RemoveBotMention(content, bot.Text(accounts::BotText::kUserId));
      break;
    case tables::Mention::kTextAfterMention:
      if (frame.GetBool(slots.mention_is_you)) {
        const std::size_t end = content.find('>');
        content.erase(0, end == std::string::npos ? content.size() : end + 1);
      }
      break;
  }
  const std::string_view trimmed = support::TrimSpaces(content);
  const std::size_t lead = static_cast<std::size_t>(trimmed.data() - content.data());
  const std::size_t length = trimmed.size();
  if (lead + length != content.size()) content.resize(lead + length);
  if (lead != 0) content.erase(0, lead);

  const int attachments = frame.Count(slots.attachments);
  thread_local std::string type;
  for (int i = 0; i < attachments; ++i) {
    type.clear();
    frame.AppendText(slots.attachment_type, type, i);
    if (!type.starts_with("image")) continue;
    text += "[pic=";
    const std::size_t name_at = text.size();
    frame.AppendText(slots.attachment_name, text, i);
    const std::size_t dot = text.find('.', name_at);
    text.resize(dot == std::string::npos ? name_at : dot);
    text += ",url=";
    frame.AppendText(slots.attachment_url, text, i);
    text += ']';
  }
}

// The frame's buffers of this thread, kept for their capacity; a nested decode on the same thread
// gets fresh ones.
class FrameLease {
 public:
  FrameLease() {
    if (!busy_) {
      busy_ = true;
      buffers_ = &kept_;
    }
  }
  ~FrameLease() {
    if (buffers_ != &kept_) return;
    busy_ = false;
    // A huge frame would pin its buffers for the thread's life.
    if (large_) kept_ = Buffers();
  }
  FrameLease(const FrameLease&) = delete;
  FrameLease& operator=(const FrameLease&) = delete;

  // The frame text, its fields, and for a frame that is not in the document's own form the
  // document and what it writes.
  std::string& text() { return buffers_->text; }
  JsonFields& fields() { return buffers_->fields; }
  JsonDocument& doc() { return buffers_->doc; }
  std::string& normal() { return buffers_->normal; }
  void NoteSize(std::size_t bytes) { large_ = bytes > kKeepBytes; }

 private:
  struct Buffers {
    std::string text;
    JsonFields fields;
    JsonDocument doc;
    std::string normal;
  };
  static constexpr std::size_t kKeepBytes = 256 * 1024;
  static thread_local Buffers kept_;
  static thread_local bool busy_;
  Buffers own_;
  Buffers* buffers_ = &own_;
  bool large_ = false;
};
thread_local FrameLease::Buffers FrameLease::kept_;
thread_local bool FrameLease::busy_ = false;

// Reads the frame into the lease's fields. `written`: the frame as the document writes it;
// `raw`: the lease's text of an event's raw form. A frame from the platform is both itself; any
// other is read as a document, and what that writes is scanned instead. False when the text is not
// JSON.
bool ReadFrame(std::string_view payload, support::ScanInput input, FrameLease& lease,
               std::string_view& written, std::string*& raw) {
  lease.NoteSize(payload.size());
  // A copy with the escapes resolved; the fields point into it.
  std::string& frame = lease.text();
  ResolveMarkupEscapes(payload, frame);
  const Lookup& lookup = Tables();
  JsonFields& fields = lease.fields();
  // (Scanning may move the text: the views are taken after it.)
  const bool scanned = fields.Scan(frame, lookup.fields, input) && fields.canonical();
  written = frame;
  raw = &frame;
  if (scanned) return true;
  JsonDocument& doc = lease.doc();
  if (!doc.Parse(frame, support::ParseMode::kRaw)) return false;
  const bool compact = doc.ParsedTextWasCompact();
  std::string& normal = lease.normal();
  normal = doc.Serialize();
  // What the document writes is UTF-8: it checked the text.
  if (!fields.Scan(normal, lookup.fields, support::ScanInput::kUtf8) || !fields.canonical()) {
    throw std::logic_error("frame not readable in its written form");
  }
  written = normal;
  if (!compact) raw = &normal;
  return true;
}

// A dispatch whose type the tables know, read into its event, its run-log line and its session
// change.
class Dispatch {
 public:
  // raw: the lease's text of the event's raw form, handed to the event by HandOverRaw.
  Dispatch(const JsonFields& fields, std::string& raw, const accounts::BotRecord& bot,
           const log::RunLog& run_log, EventBatch& out, FrameMeaning& meaning)
      : fields_(fields), slots_(Tables().slots), raw_(raw), bot_(bot), log_(run_log), out_(out),
        meaning_(meaning) {}

  void Decode(const Entry& entry) {
    switch (entry.shape) {
      case Shape::kIgnored:
        return;
      case Shape::kReady:
        meaning_.change = SessionChange::kReady;
        meaning_.user_id = fields_.GetText(slots_.user_id);
        meaning_.session_id = fields_.GetText(slots_.session_id);
        meaning_.username = fields_.GetText(slots_.username);
        return;
      case Shape::kResumed:
        meaning_.change = SessionChange::kResumed;
        return;
      case Shape::kMessage:
        return Message(*entry.message);
      case Shape::kChannelEvent:
        return Emit(*entry.event, EventKind::kChannelEvent);
      case Shape::kCommonEvent:
        return Emit(*entry.event, EventKind::kCommonEvent);
      case Shape::kInteraction:
        return Interaction();
    }
  }

  // Once the frame's fields are read: the event that carries the raw text takes it by a swap of
  // buffers, not a copy (the lease keeps the event's old buffer for the next frame).
  void HandOverRaw() {
    if (raw_event_ != nullptr) raw_event_->raw.swap(raw_);
  }

 private:
  Event& NewEvent(EventKind kind) {
    Event& event = out_.Add();
    event.kind = kind;
    event.bot_number = bot_.bot_number.load(std::memory_order_relaxed);
    event.bot_id = bot_.id;
    return event;
  }

  void SetRaw(Event& event) {
    raw_event_ = &event;
    event.raw_parsed = true;
  }

  // The event's run-log line, in a spare line of the log's (its texts keep their capacity);
  // content_template, when there is one and it is not empty, fills the content instead of
  // `content`.
  template <typename Compiled>
  void Line(std::string_view event, std::string_view content, const Template* content_template,
            std::uint32_t colour, const Compiled& compiled) {
    log::LogLine& line = meaning_.line.emplace(log::RunLog::SpareLine());
    line.event.assign(event);
    if (content_template == nullptr || content_template->empty()) {
      line.content.assign(content);
    } else {
      content_template->Fill(fields_, line.content);
    }
    line.colour = colour;
    compiled.receiver.Fill(fields_, line.receiver);
    compiled.nickname.Fill(fields_, line.nickname);
    compiled.sender.Fill(fields_, line.sender);
  }

  void Message(const CompiledMessage& compiled) {
    const MessageRow& row = *compiled.row;
    Event& event = NewEvent(row.kind);
    MessageText(row, fields_, slots_, bot_, event.msg);
    if (event.msg.empty()) {
      out_.Truncate(out_.size() - 1);
      return;
    }
    if (log_.filter(row.filter)) {
      meaning_.counted = true;
      Line(row.log_event, event.msg, nullptr, tables::kMessageColour, compiled);
    }
    fields_.AppendText(slots_.message_id, event.msg_id);
    fields_.AppendText(slots_.author_id, event.form_id);
    if (row.kind == EventKind::kGroupMessage) {
      fields_.AppendText(slots_.group_id, event.group_id);
    } else if (row.kind != EventKind::kPrivateMessage) {
      fields_.AppendText(slots_.guild_id, event.guild_id);
      fields_.AppendText(slots_.channel_id, event.channel_id);
    }
    fields_.AppendText(slots_.id, event.event_id);
    SetRaw(event);
  }

  void Emit(const CompiledEvent& compiled, EventKind kind) {
    const EventRow& row = *compiled.row;
    Event& event = NewEvent(kind);
    event.event_type = row.type;
    compiled.guild_id.Fill(fields_, event.guild_id);
    compiled.channel_id.Fill(fields_, event.channel_id);
    compiled.group_id.Fill(fields_, event.group_id);
    compiled.form_id.Fill(fields_, event.form_id);
    compiled.operator_id.Fill(fields_, event.operator_id);
    compiled.msg.Fill(fields_, event.msg);
    fields_.AppendText(slots_.id, event.event_id);
    event.msg_id = event.event_id;
    SetRaw(event);
    if (log_.filter(row.filter)) {
      Line(row.log_event, event.msg, &compiled.log_content, row.colour, compiled);
    }
  }

  // A button interaction: its scene, from the ids it carries, picks the row.
  void Interaction() {
    Scene scene = Scene::kNone;
    if (!fields_.GetText(slots_.user_openid).empty()) {
      scene = Scene::kPrivate;
    } else if (!fields_.GetText(slots_.group_member_openid).empty()) {
      scene = Scene::kGroup;
    } else if (!fields_.GetText(slots_.channel_id).empty()) {
      scene = Scene::kChannel;
    }
    const CompiledEvent* compiled = Tables().interaction[static_cast<int>(scene)];
    if (compiled == nullptr) return;  // no scene: nothing to deliver
    Emit(*compiled, scene == Scene::kChannel ? EventKind::kChannelEvent : EventKind::kCommonEvent);
  }

  const JsonFields& fields_;
  const Slots& slots_;
  std::string& raw_;
  Event* raw_event_ = nullptr;
  const accounts::BotRecord& bot_;
  const log::RunLog& log_;
  EventBatch& out_;
  FrameMeaning& meaning_;
};

}  // namespace

void ResolveMarkupEscapes(std::string_view text, std::string& out) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size == 0) return out.clear();
  // Never longer than the text; only the part written is kept.
  out.resize(size);
  char* const to = out.data();
  std::size_t read = 0;
  std::size_t write = 0;
  const void* first = std::memchr(data, '\\', size);
  const std::size_t stop = first == nullptr ? size : static_cast<const char*>(first) - data;
  std::memcpy(to, data, stop);
  read = write = stop;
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
      to[write++] = resolved;
      read += 6;
    } else {
      // Any other escape, the escaped character included (so "\\" never starts one).
      const std::size_t keep = rest >= 2 ? 2 : 1;
      std::memcpy(to + write, data + read, keep);
      write += keep;
      read += keep;
    }
    const void* next = read < size ? std::memchr(data + read, '\\', size - read) : nullptr;
    const std::size_t until = next == nullptr ? size : static_cast<const char*>(next) - data;
    std::memcpy(to + write, data + read, until - read);
    write += until - read;
    read = until;
  }
  out.resize(write);
}

void LoadFrameTables() { Tables(); }

FrameMeaning DecodeFrame(std::string_view payload, const accounts::BotRecord& bot,
                         const log::RunLog& run_log, EventBatch& out, support::ScanInput input) {
  FrameMeaning meaning;
  FrameLease lease;
  std::string_view written;
  std::string* raw = nullptr;
  // Nothing to show but the empty document.
  if (!ReadFrame(payload, input, lease, written, raw)) return meaning;
  const Lookup& lookup = Tables();
  const Slots& slots = lookup.slots;
  const JsonFields& fields = lease.fields();
  meaning.readable = true;
  meaning.debug = run_log.debug();
  auto show = [&] {
    if (meaning.shown.empty()) meaning.shown = support::BeautifyJson(written);
  };
  if (meaning.debug) show();
  auto unknown_frame = [&] {
    if (written == "null") return;
    meaning.unknown = true;
    show();
  };

  meaning.op = static_cast<GatewayOp>(fields.GetInt(slots.op));
  switch (meaning.op) {
    case GatewayOp::kDispatch:
      break;
    case GatewayOp::kReconnect:
      meaning.change = SessionChange::kReconnect;
      return meaning;
    case GatewayOp::kInvalidSession:
      meaning.change = SessionChange::kInvalidSession;
      show();
      return meaning;
    case GatewayOp::kHello:
      meaning.change = SessionChange::kHello;
      meaning.heartbeat_interval = fields.GetInt(slots.heartbeat_interval);
      return meaning;
    case GatewayOp::kHeartbeatAck:
      return meaning;
    default:
      unknown_frame();
      return meaning;
  }

  // Dispatch. The sequence number counts for every dispatch, before the type is looked at; a
  // frame without a usable "s" has none.
  thread_local std::string type;
  type.clear();
  fields.AppendText(slots.t, type);
  {
    thread_local std::string seq;
    seq.clear();
    fields.AppendText(slots.s, seq);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(seq.data(), seq.data() + seq.size(), value);
    if (error == std::errc() && end == seq.data() + seq.size()) meaning.sequence = value;
  }
  const auto found = lookup.by_type.find(type);
  if (found == lookup.by_type.end()) {
    unknown_frame();
    return meaning;
  }
  Dispatch dispatch(fields, *raw, bot, run_log, out, meaning);
  dispatch.Decode(found->second);
  dispatch.HandOverRaw();
  return meaning;
}

}  // namespace ruda::gateway
