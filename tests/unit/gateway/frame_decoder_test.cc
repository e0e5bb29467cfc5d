/*
 * Tests the decoding of gateway frames, which happens in two steps. DecodeFrame reads a frame into
 * a FrameMeaning and an EventBatch, leaving the account, the run log and the session untouched.
 * SessionFrames then carries out what the frame means, through Apply or Receive. A Rig joins both
 * steps for one account and records the hook calls, events and run-log lines. Most cases come from
 * a JSON-lines fixture and are compared field by field, and every fixture frame is decoded again
 * re-indented, which must give the same outcome. Further tests cover the markup-escape resolver, a
 * hook that throws, and concurrent frames of one account.
 */
#include "gateway/frame_decoder.h"

#include "gateway/session_frames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/settings.h"
#include "support/text.h"
#include "test_support.h"

namespace ruda::gateway {
namespace {

using accounts::BotRecord;
using accounts::BotText;
using support::JsonDocument;

// One account (bot number 1) whose frames are decoded, then applied as the session applies them;
// the events, the run-log lines and what each frame asked of the session are kept.
struct Rig {
  // The settings file lives in a temporary folder named after the process, and the run log is
  // built in that folder. The resumed hook is left empty, so nothing is recorded for it.
  explicit Rig(int kind = accounts::kKindWebSocket)
      : settings(std::filesystem::temp_directory_path() /
                 ("frame_decoder_test_" + std::to_string(::getpid())) / "setting.ini"),
        run_log(settings.file().parent_path(), settings),
        frames(run_log, SessionFrames::Hooks{
                            .login_pending = [this] { return login_pending; },
                            .ready = [this](BotRecord& b) { Add("ready:" + b.Text(BotText::kUserId)); },
                            .resumed = {},
                            .restart = [this] { ++restarts; },
                        }) {
    // The capturing view keeps each line the run log shows, and the tests read these lines back
    // through view.Lines().
    run_log.SetView(&view);
    bot = std::make_shared<BotRecord>("102000001", "secret", accounts::kDomainPublic, kind);
    // The table is empty before this, so the record becomes bot number 1, the number Decode looks
    // up by default.
    bots.Append(bot);
  }

  // The frame as the session receives it for the account with this bot number: what it means is
  // read first, then applied.
  void Decode(std::string_view frame, int bot_number = 1) {
    const accounts::BotPtr record = bots.Find(bot_number);
    // An unknown bot number decodes nothing, so no event, line or call is recorded for it.
    if (!record) return;
    EventBatch batch;
    FrameMeaning meaning = DecodeFrame(frame, *record, run_log, batch);
    // Only these three changes are noted here as calls. READY is recorded by the ready hook once
    // Apply runs.
    switch (meaning.change) {
      case SessionChange::kHello:
        Add("hello:" + std::to_string(meaning.heartbeat_interval));
        break;
      case SessionChange::kReconnect:
        Add("reconnect");
        break;
      case SessionChange::kInvalidSession:
        Add("invalid");
        break;
      default:
        break;
    }
    // Apply runs after the switch because the meaning is moved into it.
    frames.Apply(std::move(meaning), *record);
    // events and calls are guarded by mutex, which Add also takes, so several threads can feed one
    // rig.
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < batch.size(); ++i) events.push_back(std::move(batch[i]));
  }

  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  // Declaration order sets construction order: run_log is built from settings and its folder, and
  // frames from run_log. Each member must therefore stay below the ones it uses.
  support::Settings settings;
  log::RunLog run_log;
  test_support::CapturingView view;
  accounts::BotTable bots;
  accounts::BotPtr bot;
  bool login_pending = false;
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<std::string> calls;
  std::atomic<int> restarts{0};
  SessionFrames frames;
};

// Gives the fixture's spelling of each event kind. A value outside the switch yields ?, which
// matches no expected kind.
const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::kChannelMessage:
      return "channel_message";
    case EventKind::kChannelDirect:
      return "channel_direct";
    case EventKind::kChannelEvent:
      return "channel_event";
    case EventKind::kCommonEvent:
      return "common_event";
    case EventKind::kPrivateMessage:
      return "private_message";
    case EventKind::kGroupMessage:
      return "group_message";
  }
  return "?";
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. For example, replacing a with ab in aa gives abab.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A path counts as present when serializing it yields any text.
bool Has(const JsonDocument& doc, std::string_view path) { return !doc.Serialize(path).empty(); }

// One line of decoder_cases.jsonl:
//   name; setup {user_id, last_seq, heartbeat, kind, debug, login_pending, filters_off[captions],
//   bot_number}; frames [frame object, or frame text as a string]; expect {events[{kind, msg,
//   msg_id, guild_id, channel_id, group_id, form_id, operator_id, event_type, event_id, raw}],
//   logs[[event, content, colour, receiver, nickname, sender]], and optionally received, last_seq,
//   online, user_id, session_id, heartbeat, invalid_sessions, restarts, session[calls]}.
// Events and log lines are compared in full: a field or line left out must not be there. "$FRAME"
// in a log content stands for the first frame, re-indented. An event's raw (an object, or a text)
// defaults to its frame.
void RunCase(const JsonDocument& c) {
  // Only kind and bot_number are checked with Has; they default to a WebSocket account and bot 1.
  // The other setup fields are read directly.
  const int kind = Has(c, "setup.kind") ? c.GetInt("setup.kind") : accounts::kKindWebSocket;
  Rig rig(kind);
  rig.bot->SetText(BotText::kUserId, c.GetText("setup.user_id"));
  rig.bot->last_seq = c.GetInt("setup.last_seq");
  rig.bot->heartbeat_interval = c.GetInt("setup.heartbeat");
  rig.run_log.set_debug(c.GetBool("setup.debug"));
  rig.login_pending = c.GetBool("setup.login_pending");
  // Each caption turns off every filter whose caption matches it, and a caption that matches no
  // filter fails the case.
  for (const std::string& caption : c.GetTextList("setup.filters_off")) {
    bool known = false;
    for (int f = 0; f < log::kFilterCount; ++f) {
      if (log::FilterCaption(static_cast<log::Filter>(f)) == caption) {
        rig.run_log.set_filter(static_cast<log::Filter>(f), false);
        known = true;
      }
    }
    ASSERT_TRUE(known) << caption;
  }
  // A bot number other than 1 finds no record in the rig, so its frames produce nothing.
  const int bot_number = Has(c, "setup.bot_number") ? c.GetInt("setup.bot_number") : 1;

  std::vector<std::string> frames;
  for (int i = 0; i < c.Count("frames"); ++i) {
    const std::string path = "frames[" + std::to_string(i) + "]";
    std::string text = c.Serialize(path);
    // A frame written as a JSON string is used as its unquoted text, which lets it hold malformed
    // input. A frame written as an object is used as the document serializes it.
    frames.push_back(text.starts_with('"') ? c.GetText(path) : text);
  }
  ASSERT_FALSE(frames.empty());
  for (const std::string& frame : frames) rig.Decode(frame, bot_number);

  const int expected_events = c.Count("expect.events");
  ASSERT_EQ(rig.events.size(), static_cast<std::size_t>(expected_events));
  for (int i = 0; i < expected_events; ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const std::string e = "expect.events[" + std::to_string(i) + "].";
    const Event& got = rig.events[i];
    EXPECT_EQ(KindName(got.kind), c.GetText(e + "kind"));
    // Only bot 1 exists in the rig, so every event must carry its number and id.
    EXPECT_EQ(got.bot_number, 1);
    EXPECT_EQ(got.bot_id, rig.bot->id);
    EXPECT_EQ(got.msg, c.GetText(e + "msg"));
    EXPECT_EQ(got.msg_id, c.GetText(e + "msg_id"));
    EXPECT_EQ(got.guild_id, c.GetText(e + "guild_id"));
    EXPECT_EQ(got.channel_id, c.GetText(e + "channel_id"));
    EXPECT_EQ(got.group_id, c.GetText(e + "group_id"));
    EXPECT_EQ(got.form_id, c.GetText(e + "form_id"));
    EXPECT_EQ(got.operator_id, c.GetText(e + "operator_id"));
    EXPECT_EQ(got.event_type, c.GetText(e + "event_type"));
    EXPECT_EQ(got.event_id, c.GetText(e + "event_id"));
    std::string raw = c.Serialize(e + "raw");
    // Without a raw field, the event's raw text must be the frame at the same index, which fits
    // cases with one event per frame. A raw given as a string is compared as its unquoted text.
    if (raw.empty()) raw = frames[i];
    if (raw.starts_with('"')) raw = c.GetText(e + "raw");
    EXPECT_EQ(got.raw, raw);
  }

  const int expected_logs = c.Count("expect.logs");
  const std::vector<log::LogLine> lines = rig.view.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(expected_logs));
  for (int i = 0; i < expected_logs; ++i) {
    SCOPED_TRACE("log line " + std::to_string(i));
    const std::string l = "expect.logs[" + std::to_string(i) + "]";
    const log::LogLine& got = lines[i];
    EXPECT_EQ(got.event, c.GetText(l + "[0]"));
    EXPECT_EQ(got.content,
              ReplaceAll(c.GetText(l + "[1]"), "$FRAME", support::BeautifyJson(frames[0])));
    EXPECT_EQ(got.colour, static_cast<std::uint32_t>(c.GetInt(l + "[2]")));
    EXPECT_EQ(got.receiver, c.GetText(l + "[3]"));
    EXPECT_EQ(got.nickname, c.GetText(l + "[4]"));
    EXPECT_EQ(got.sender, c.GetText(l + "[5]"));
  }

  // These account fields are checked only when the case names them. Restarts and session calls,
  // further down, are compared in every case.
  if (Has(c, "expect.received")) {
    EXPECT_EQ(rig.bot->received.load(), c.GetInt("expect.received"));
  }
  if (Has(c, "expect.last_seq")) {
    EXPECT_EQ(std::to_string(rig.bot->last_seq.load()), c.GetText("expect.last_seq"));
  }
  if (Has(c, "expect.online")) {
    EXPECT_EQ(rig.bot->online.load(), c.GetInt("expect.online"));
  }
  if (Has(c, "expect.heartbeat")) {
    EXPECT_EQ(rig.bot->heartbeat_interval.load(), c.GetInt("expect.heartbeat"));
  }
  if (Has(c, "expect.user_id")) {
    EXPECT_EQ(rig.bot->Text(BotText::kUserId), c.GetText("expect.user_id"));
  }
  if (Has(c, "expect.session_id")) {
    EXPECT_EQ(rig.bot->Text(BotText::kSessionId), c.GetText("expect.session_id"));
  }
  if (Has(c, "expect.invalid_sessions")) {
    EXPECT_EQ(rig.frames.invalid_sessions(), c.GetInt("expect.invalid_sessions"));
  }
  EXPECT_EQ(rig.restarts.load(), c.GetInt("expect.restarts"));
  EXPECT_EQ(rig.calls, c.GetTextList("expect.session"));
}

// Each line of the fixture that is not empty and does not start with // is one case. A line that
// fails to parse stops the test and reports its line number.
TEST(FrameDecoderCases, EveryCaseOfTheFixture) {
  std::ifstream in(std::string(RUDA_TEST_DATA_DIR) + "/frames/decoder_cases.jsonl");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  int line_number = 0;
  int cases = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty() || line.starts_with("//")) continue;
    JsonDocument c;
    // Raw mode, so that a frame keeps its escapes exactly as written.
    ASSERT_TRUE(c.Parse(line, support::ParseMode::kRaw)) << "line " << line_number;
    const std::string name = c.GetText("name");
    SCOPED_TRACE("line " + std::to_string(line_number) + ": " + name);
    RunCase(c);
    ++cases;
  }
  // A fixture holding only blank or comment lines would otherwise pass without testing anything.
  EXPECT_GT(cases, 0);
}

// What a rig made of one frame: its events and run-log lines, flattened into texts.
std::vector<std::string> Outcome(const std::string& frame, const std::string& user_id) {
  Rig rig;
  rig.bot->SetText(BotText::kUserId, user_id);
  rig.Decode(frame);
  std::vector<std::string> out;
  for (const Event& e : rig.events) {
    out.push_back(std::string(KindName(e.kind)) + "|" + e.msg + "|" + e.msg_id + "|" + e.guild_id +
                  "|" + e.channel_id + "|" + e.group_id + "|" + e.form_id + "|" + e.operator_id +
                  "|" + e.event_type + "|" + e.event_id + "|" + e.raw);
  }
  for (const log::LogLine& l : rig.view.Lines()) {
    out.push_back(l.event + "|" + l.content + "|" + std::to_string(l.colour) + "|" + l.receiver +
                  "|" + l.nickname + "|" + l.sender);
  }
  // The last entry folds in the account's sequence, received count and user id, so a difference in
  // these also makes the outcomes unequal.
  out.push_back("seq " + std::to_string(rig.bot->last_seq.load()) + " received " +
                std::to_string(rig.bot->received.load()) + " user " +
                rig.bot->Text(BotText::kUserId));
  return out;
}

// Frames in another form than the document writes (spaced, keys escaped otherwise) take the
// document's road; they must decode exactly as the same frame written compactly.
TEST(FrameDecoder, AFrameDecodesTheSameWhateverItsSpacing) {
  std::vector<std::pair<std::string, std::string>> frames;  // frame, bot user id
  std::ifstream in(std::string(RUDA_TEST_DATA_DIR) + "/frames/decoder_cases.jsonl");
  ASSERT_TRUE(in) << "fixture missing";
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("//")) continue;
    JsonDocument c;
    ASSERT_TRUE(c.Parse(line, support::ParseMode::kRaw));
    for (int i = 0; i < c.Count("frames"); ++i) {
      const std::string text = c.Serialize("frames[" + std::to_string(i) + "]");
      // Only frames written as objects are kept, since only they have a document form that can be
      // re-spaced.
      if (text.starts_with('{')) frames.emplace_back(text, c.GetText("setup.user_id"));
    }
  }
  // Keys written with escapes: the document reads "\u0069d" as "id".
  frames.emplace_back(
      R"({"op":0,"s":5,"t":"C2C_MESSAGE_CREATE","id":"E","d":{"\u0069d":"M","a\"b":1,"content":"hi","author":{"\u0069d":"U"}}})",
      "");
  frames.emplace_back(
      R"({"op":0,"s":6,"t":"GROUP_ADD_ROBOT","id":"E","d":{"group_openid":"G","a\/b":{"x\"":1},"op_member_openid":"O"}})",
      "");
  // The fixture must supply more than fifty object frames, so a short or misread fixture fails
  // here.
  ASSERT_GT(frames.size(), 50u);
  for (const auto& [frame, user_id] : frames) {
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(frame, support::ParseMode::kRaw)) << frame;
    const std::vector<std::string> compact = Outcome(frame, user_id);
    for (const std::string& line : compact) {
      // No compact frame may end in the red error line that a throwing hook produces, so the
      // comparison below is between decodes that succeeded.
      EXPECT_FALSE(line.starts_with("错误|事件解码失败")) << frame << "\n" << line;
    }
    std::vector<std::string> spaced = Outcome(support::BeautifyJson(frame), user_id);
    // The raw text of a spaced frame is the document's writing of it; of a compact frame, the
    // frame itself.
    const std::string written = doc.Serialize();
    if (written != frame) {
      for (std::string& line : spaced) {
        // Entries whose raw text is the written form end with it, and only those suffixes are
        // swapped back to the compact frame before the comparison.
        if (line.ends_with("|" + written)) {
          line.replace(line.size() - written.size(), written.size(), frame);
        }
      }
    }
    EXPECT_EQ(spaced, compact) << frame;
  }
}

TEST(ResolveMarkupEscapes, ReplacesOnlyTheThreeEscapesAndRespectsEscapedBackslashes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(no escapes)", R"(no escapes)"},
      {R"(\u003c@!1\u003e a\u0026b)", R"(<@!1> a&b)"},
      {R"(\u003C upper \u003E)", R"(\u003C upper \u003E)"},  // exact, case-sensitive
      {R"(\u0022 \n \\ kept)", R"(\u0022 \n \\ kept)"},
      {R"(\\u003c literal)", R"(\\u003c literal)"},  // the user typed \u003c
      {R"(\\\u003c)", R"(\\<)"},
      {R"(x\u003)", R"(x\u003)"},  // cut short at the end
      {R"(trailing\)", R"(trailing\)"},
      {R"(\u003c\u003c\u003c)", R"(<<<)"},
  };
  // The output starts with other text, so each case also shows that the whole previous value is
  // replaced.
  std::string text = "what was there before is replaced";
  for (const auto& c : cases) {
    ResolveMarkupEscapes(c.in, text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// The decoder only reads: the account, the log and the session are as they were, and everything
// the frame means comes back.
TEST(FrameDecoder, SaysWhatAFrameMeansAndChangesNothing) {
  struct Case {
    const char* name;
    std::string frame;
    GatewayOp op;
    std::optional<std::int64_t> sequence;
    SessionChange change;
    bool unknown;
    std::size_t events;
  };
  const Case cases[] = {
      {"hello", R"({"op":10,"d":{"heartbeat_interval":41250}})", GatewayOp::kHello, {},
       SessionChange::kHello, false, 0},
      {"ready", R"({"op":0,"s":1,"t":"READY","d":{"session_id":"S","user":{"id":"B","username":"N"}}})",
       GatewayOp::kDispatch, 1, SessionChange::kReady, false, 0},
      {"resumed", R"({"op":0,"s":7,"t":"RESUMED","d":""})", GatewayOp::kDispatch, 7,
       SessionChange::kResumed, false, 0},
      {"message", R"({"op":0,"s":3,"t":"C2C_MESSAGE_CREATE","id":"E","d":{"id":"M","content":"hi","author":{"id":"U"}}})",
       GatewayOp::kDispatch, 3, SessionChange::kNone, false, 1},
      {"sequence not a number", R"({"op":0,"s":"x","t":"C2C_MESSAGE_CREATE","id":"E","d":{"id":"M","content":"hi","author":{"id":"U"}}})",
       GatewayOp::kDispatch, {}, SessionChange::kNone, false, 1},
      {"unknown type", R"({"op":0,"s":4,"t":"NO_SUCH_EVENT","d":{}})", GatewayOp::kDispatch, 4,
       SessionChange::kNone, true, 0},
      {"unknown op", R"({"op":42})", static_cast<GatewayOp>(42), {}, SessionChange::kNone, true, 0},
      {"reconnect", R"({"op":7})", GatewayOp::kReconnect, {}, SessionChange::kReconnect, false, 0},
      {"invalid session", R"({"op":9,"d":false})", GatewayOp::kInvalidSession, {},
       SessionChange::kInvalidSession, false, 0},
      {"heartbeat ack", R"({"op":11})", GatewayOp::kHeartbeatAck, {}, SessionChange::kNone, false, 0},
  };
  Rig rig;
  rig.bot->SetText(BotText::kUserId, "B0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventBatch batch;
    const FrameMeaning meaning = DecodeFrame(c.frame, *rig.bot, rig.run_log, batch);
    // Each of these frames is valid JSON, whatever its op or type.
    EXPECT_TRUE(meaning.readable);
    EXPECT_EQ(meaning.op, c.op);
    EXPECT_EQ(meaning.sequence, c.sequence);
    EXPECT_EQ(meaning.change, c.change);
    EXPECT_EQ(meaning.unknown, c.unknown);
    // Only unknown frames and invalid-session frames carry text in shown; every other case must
    // leave it empty.
    EXPECT_EQ(meaning.shown.empty(), !c.unknown && c.change != SessionChange::kInvalidSession);
    EXPECT_EQ(batch.size(), c.events);
  }
  // After ten decodes nothing on the account, the log or the session has moved.
  EXPECT_TRUE(rig.view.Lines().empty());
  EXPECT_EQ(rig.bot->last_seq.load(), 0);
  EXPECT_EQ(rig.bot->heartbeat_interval.load(), 0);
  EXPECT_EQ(rig.bot->online.load(), 0);
  EXPECT_EQ(rig.bot->received.load(), 0);
  EXPECT_EQ(rig.bot->Text(BotText::kUserId), "B0");
  EXPECT_EQ(rig.bot->Text(BotText::kSessionId), "");
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_EQ(rig.frames.invalid_sessions(), 0);

  // What READY names, and the message's line (the filters are on).
  EventBatch batch;
  // cases[1] is the READY frame and cases[3] the message.
  FrameMeaning ready = DecodeFrame(cases[1].frame, *rig.bot, rig.run_log, batch);
  EXPECT_EQ(ready.user_id, "B");
  EXPECT_EQ(ready.session_id, "S");
  EXPECT_EQ(ready.username, "N");
  FrameMeaning message = DecodeFrame(cases[3].frame, *rig.bot, rig.run_log, batch);
  // With the filters on, the message is counted and its run-log line comes back in the meaning
  // instead of being written to the view.
  EXPECT_TRUE(message.counted);
  ASSERT_TRUE(message.line.has_value());
  EXPECT_EQ(message.line->content, "hi");
  rig.run_log.set_all_filters(false);
  // With every filter off, the same message gets neither a count nor a line. Its event is still
  // produced, which makes two events in the batch.
  message = DecodeFrame(cases[3].frame, *rig.bot, rig.run_log, batch);
  EXPECT_FALSE(message.counted);
  EXPECT_FALSE(message.line.has_value());
  EXPECT_EQ(batch.size(), 2u);

  EXPECT_FALSE(DecodeFrame("not json", *rig.bot, rig.run_log, batch).readable);
}

// The hook throws only on its first call. That READY is dropped with one red line holding the
// exception text, while the second READY and both messages go through, leaving last_seq at 3.
TEST(SessionFrames, HookThatThrowsBecomesRedLineDropsTheFrameAndReceivingGoesOn) {
  Rig rig;
  int calls = 0;
  SessionFrames::Hooks hooks;
  hooks.ready = [&calls](BotRecord&) {
    if (++calls == 1) throw std::runtime_error("queue full");
  };
  SessionFrames frames(rig.run_log, std::move(hooks));
  // With every filter off, the error line is the only line the view receives.
  rig.run_log.set_all_filters(false);
  const std::string ready =
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":"S","user":{"id":"B","username":"N"}}})";
  const std::string message =
      R"({"op":0,"s":3,"t":"C2C_MESSAGE_CREATE","id":"E","d":{"id":"M","content":"hi","author":{"id":"U"}}})";
  EventBatch batch;
  frames.Receive(message, *rig.bot, batch);
  frames.Receive(ready, *rig.bot, batch);
  frames.Receive(ready, *rig.bot, batch);
  frames.Receive(message, *rig.bot, batch);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(rig.bot->last_seq.load(), 3);
  const std::vector<log::LogLine> lines = rig.view.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "错误");
  EXPECT_EQ(lines[0].colour, log::kRed);
  EXPECT_EQ(lines[0].content, "事件解码失败：queue full");
}

// Each of four threads receives 300 group messages with distinct sequence numbers, plus an
// invalid-session frame at i = 0, 100 and 200.
TEST(SessionFrames, ConcurrentFramesOfOneAccountAreAllCountedAndDelivered) {
  Rig rig;
  rig.run_log.SetView(nullptr);  // lines are counted, not kept
  constexpr int kThreads = 4;
  constexpr int kFrames = 300;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> events{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rig, &events, t] {
      // Each thread has its own batch, and the sizes are added into one atomic total when the
      // thread ends.
      EventBatch batch;
      for (int i = 0; i < kFrames; ++i) {
        rig.frames.Receive(R"({"op":0,"s":)" + std::to_string(t * kFrames + i + 1) +
                               R"(,"t":"GROUP_AT_MESSAGE_CREATE","id":"E","d":{"id":"M",)"
                               R"("group_id":"G","content":" hi","author":{"id":"U"}}})",
                           *rig.bot, batch);
        if (i % 100 == 0) rig.frames.Receive(R"({"op":9,"d":false})", *rig.bot, batch);
      }
      events += batch.size();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(events.load(), static_cast<std::size_t>(kThreads * kFrames));
  EXPECT_EQ(rig.bot->received.load(), kThreads * kFrames);
  // Whichever frame finished last, the highest number stays.
  EXPECT_EQ(rig.bot->last_seq.load(), kThreads * kFrames);
  // Three invalid sessions per thread give twelve in all.
  EXPECT_EQ(rig.frames.invalid_sessions(), kThreads * 3);
  // Across all threads, exactly three of the twelve invalid sessions must pass without a restart.
  EXPECT_EQ(rig.restarts.load(), kThreads * 3 - 3);
}

}  // namespace
}  // namespace ruda::gateway
