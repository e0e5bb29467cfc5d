#pragma once

// Gateway sessions: the login of bot accounts (token, gateway or relay address, WebSocket
// connection, Identify), the heartbeat, the decoding of every received frame as it arrives, the
// reaction to a dropped connection (reconnect, then Identify and Resume) and taking an account
// offline. WebHook relay accounts (connection kind 1) go through the same code.
//
// Threads: logins, reconnections and bot-information requests run on threads the session owns;
// the component callbacks run on the component's I/O threads and never wait on the network
// (a dropped connection is re-established from a session thread). Every public member may be
// called from any thread except Stop, which must not run on a session or component thread. Record
// fields are the bot table's atomics; no lock of the session is held while it calls out, except
// that status notifications are made one at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "accounts/bot_table.h"
#include "accounts/token.h"
#include "gateway/session_frames.h"
#include "gateway/reconnect_policy.h"
#include "gateway/websocket.h"
#include "log/run_log.h"
#include "support/pool.h"
#include "support/settings.h"

namespace ruda::gateway {

// Identify intents by domain type: the OR of 1 << bit over the bits each domain may ask for.
inline constexpr std::int64_t kPrivateIntents = 1057494531;  // 0,1,9,10,12,19,24..29
inline constexpr std::int64_t kPublicIntents = 1863062531;   // 0,1,10,12,18,19,24..27,29,30
std::int64_t IntentsFor(int domain);

// The frames the session sends, built as JSON documents (values escaped as JSON needs; for
// ordinary tokens and session ids the bytes are those of the plain concatenation).
std::string IdentifyFrame(std::string_view token, std::int64_t intents);
std::string ResumeFrame(std::string_view token, std::string_view session_id, std::int64_t seq);
std::string HeartbeatFrame(std::int64_t seq);

// Texts of the session.
inline constexpr std::string_view kServerUnreachableText = "与腾讯服务器通讯失败";
inline constexpr std::string_view kConnectionLostText = "与腾讯服务器连接失败，请重新登录！";
inline constexpr std::string_view kOfflineText = "离线成功！";
inline constexpr std::string_view kConnectedText = "连接成功，开始心跳";
// Written after the lost-connection line: whether the account keeps trying, and when it does not,
// how to make it.
inline constexpr std::string_view kRetryingText = "掉线重启已开启，将一直重试直到恢复连接";
inline constexpr std::string_view kNotRetryingText =
    "掉线重启未开启，不再重试；开启后掉线会一直重连：ruda setting set 掉线重启 开启";

// The process-wide flags read by the closed callback.
struct SessionFlags {
  // The operator confirmed closing the program: the closed callback does nothing any more.
  std::atomic<bool> closing{false};
  // Set from the teardown on: no connection that closes is re-established.
  std::atomic<bool> self_disconnect{false};
  // The add-account window is open and no login has finished since: connection and READY lines
  // are written, and a drop is not re-established.
  std::atomic<bool> login_pending{false};
};

struct SessionTiming {
  int keep_alive_ms = 5000;  // heartbeat period of every connection, whatever Hello announces
  // The waits between the attempts of a round after a drop; its attempt bound is also the number
  // of quick reconnections (stored address, Identify and Resume) before full logins take over.
  Backoff reconnect = kReconnectBackoff;
  // "掉线重启" on: the waits of the whole round, quick reconnections and full logins alike.
  Backoff retry_forever = kRetryForeverBackoff;
  // A gateway connection that has not become ready (READY or RESUMED) by then is given up as a
  // failed attempt. A relay's has no such bound: it may stay silent until an event comes.
  std::chrono::milliseconds ready_timeout{30000};
  // Attempts of one account beyond `attempt_lines` within `attempt_window` get no line of their
  // own; the round's end says how many there were.
  std::chrono::milliseconds attempt_window{60000};
  int attempt_lines = 3;
};

// What the session needs from the layers above it. Each may be empty.
struct SessionHooks {
  // A message box with the error icon (text, title).
  std::function<void(std::string_view text, std::string_view title)> inform_error;
  // Opens main/ of the run directory for the operator (the relay failure rule).
  std::function<void()> open_main_folder;
  // Makes the main window visible after a login.
  std::function<void()> show_main_window;
  // An account went online (true) or offline (false). Called once per change, one call at a time,
  // from whichever thread saw the change; must not call back into the session.
  std::function<void(const accounts::BotRecord& bot, bool online)> status_changed;
  // Passes on the events a connection has decoded (on its I/O thread), leaving `batch` empty and
  // ready for reuse: when the connection has decoded every frame its last read brought, and when
  // the batch is full. False stops reading that connection until `resume` runs (any thread), so a
  // consumer that is behind holds the receivers back instead of queueing without bound; with an
  // empty `resume` the answer is always true. Without the hook events stay in the batch unused.
  std::function<bool(std::unique_ptr<EventBatch>& batch, std::function<void()> resume)> pass_events;
  // Ends the process and starts it again (the shell's restart), asked for by the fourth and every
  // later invalid session since start. May return (tests).
  std::function<void()> restart;
};

struct SessionContext {
  WebSocketClient& ws;
  accounts::BotTable& bots;
  const accounts::TokenService& tokens;
  accounts::TokenRefresher& refresher;
  log::RunLog& run_log;
  const support::Settings& settings;
  support::WorkerPool& receive_pool;
};

enum class LoginResult {
  kOk,             // connected (and Identify sent for a WebSocket account)
  kNoAccount,      // no account with that number
  kNoAddress,      // no gateway address (token refused, network down)
  kConnectFailed,  // the operator has been told (a relay scheme without address included)
  kNoToken,        // connected, but no token: closed again
};

// The references must outlive the session; the receive pool must be destroyed (or drained) before
// the session is, and the component must not call back once the session is destroyed.
class Session final {
 public:
  explicit Session(SessionContext context, SessionHooks hooks = {}, SessionTiming timing = {});
  ~Session();  // Stop()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Registers the closed, frame and keep-alive callbacks with the component. Once, before the first
  // connection.
  void Attach();

  // The login procedure of one account, on the calling thread. When it gets no token, no address or
  // no connection, or its connection closes before READY, and "掉线重启" is on, it goes on trying
  // in the background as after a drop.
  LoginResult LoginNow(int bot_number);
  // The same on a thread of its own.
  void Login(int bot_number);
  // Every account in table order, on the calling thread: an account without gateway address or
  // without token ends the run, a refused connection (or a relay scheme without address) goes on
  // with the next one.
  void LoginAllNow();
  void LoginAll();  // on a thread of its own

  // Connects the account to the address, tagging the connection with the record's stable id, and
  // makes it the record's connection (the one it replaces is closed without reconnection). The new
  // connection id, or 0 when the connection failed (the record then has none; *failure, when
  // given, says which step failed and why).
  ConnectionId Connect(accounts::BotRecord& bot, const std::string& address,
                       ConnectFailure* failure = nullptr);

  // Offline flag, connection closed ("离线成功！" follows), refresh task ended; ends a round of
  // attempts under way. Nothing for a number out of range.
  void TakeOffline(int bot_number);

  // Closes every account's connection and forgets it (teardown).
  void DisconnectAll();
  // The first step of Stop, without the wait: no session thread or connection starts any more,
  // and the waiting threads are woken. Any thread.
  void BeginStop();
  // Ends and joins every session thread; no new one starts afterwards. The component's callbacks
  // keep working (a drop is then not re-established).
  void Stop();

  // Whether a round of attempts is under way for the account (by its record's stable id): it is
  // offline, or about to be, and will come back by itself. Any thread.
  bool Retrying(std::uint64_t bot_id) const;

  SessionFlags& flags() { return flags_; }
  const SessionTiming& timing() const { return timing_; }
  // Session threads not yet joined (tests).
  int ThreadCount() const;

  // Decodes and applies one frame received for the account outside a connection of the
  // component (the bus link), appending its event to `events`: what a connection's frame goes
  // through. The thread that receives the account's frames, one at a time, in arrival order.
  void Receive(std::string_view frame, accounts::BotRecord& bot, EventBatch& events) {
    frames_.Receive(frame, bot, events);
  }
  // op 9 frames since start (process-wide, never reset).
  int invalid_sessions() const { return frames_.invalid_sessions(); }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // What one open connection's frames need: its account and the batch its events gather in. Used
  // on the connection's I/O thread only (the component calls one connection's callbacks in turn).
  struct Feed {
    accounts::BotPtr bot;
    std::unique_ptr<EventBatch> events;
  };
  // Events per batch before it is passed on without waiting for the connection to run dry.
  static constexpr std::size_t kBatchEvents = 256;

  // Component callbacks.
  void OnClosed(ConnectionId id, int code, const std::string& reason);
  void OnFrame(ConnectionId id, std::string_view payload, bool text);
  bool OnReceiveIdle(ConnectionId id);
  void OnKeepAlive(ConnectionId id);
  // READY and RESUMED of the account's session.
  void OnReady(accounts::BotRecord& bot);
  void OnResumed(accounts::BotRecord& bot);

  accounts::BotPtr FindByConnection(ConnectionId id) const;
  // The connection's feed, made at its first frame (first_frame: the caller has one); nullptr
  // when there is none yet or no account owns the connection.
  Feed* FindFeed(ConnectionId id, bool first_frame);
  Feed* LookUpFeed(ConnectionId id, bool first_frame);
  // How a login reports a connection that could not be made: a message box, a run-log line, or
  // nothing (an attempt of a round whose lines are only counted).
  enum class Report { kOperator, kLog, kNone };
  LoginResult RunLogin(const accounts::BotPtr& bot, Report report);
  // With "掉线重启" on, a login that got no token, no address or no connection is retried like a
  // drop.
  void RetryFailedStart(const accounts::BotPtr& bot, LoginResult result);
  // "掉线重启" on and login all stopped at a platform that is not there: a background round for
  // each account from this table number on.
  void RetryRemaining(int from_number);
  // A connection that could not be made: the operator is told by kind (a log line for kLog),
  // with the reason below the message.
  void ReportConnectFailure(const accounts::BotRecord& bot, Report report,
                            std::string_view reason = {});

  // --- rounds of attempts after a drop ---
  // Per account: the round under way and which connection became ready. Guarded by jobs_lock_.
  struct Closed {
    ConnectionId id = 0;
    int code = 0;
    std::string reason;
  };
  struct Link {
    explicit Link(const SessionTiming& timing)
        : attempts(timing.attempt_window, timing.attempt_lines) {}
    bool round = false;            // a round thread owns the account's reconnection
    bool connecting = false;       // Connect is making the account's connection
    ConnectionId closed_connecting = 0;  // a connection that closed before Connect stored its id
    std::uint64_t generation = 0;  // the account's generation when the round began
    ConnectionId ready_id = 0;     // the last connection whose session became ready
    std::optional<Closed> closed;  // the last close of the round's attempt connections
    AttemptLog attempts;           // kept across rounds: a storm is a series of rounds
  };
  enum class Mode {
    kReconnect,  // the stored address, the current token, Identify and Resume
    kLogin,      // the whole login procedure (token, gateway query, Identify)
  };
  struct Outcome {
    enum Kind { kReady, kFailed, kCancelled } kind = kFailed;
    std::optional<Closed> closed;  // kFailed: the close that ended the attempt, if one did
  };
  Link& LinkOf(std::uint64_t bot_id);  // jobs_lock_ held
  // Starts the account's round on a session thread after `failures` failed attempts in a row
  // (0 when the connection that dropped was ready). False when none could start.
  bool StartRound(const accounts::BotPtr& bot, Mode mode, int failures);
  void RunRound(const accounts::BotPtr& bot, std::uint64_t generation, Mode mode, int failures);
  Outcome Attempt(const accounts::BotPtr& bot, std::uint64_t generation, Mode mode, bool shown);
  // Waits until the connection is ready or closed, the round is cancelled, or (gateway) the ready
  // time-out passes.
  Outcome AwaitReady(const accounts::BotPtr& bot, std::uint64_t generation, ConnectionId id);
  void MarkReady(std::uint64_t bot_id, ConnectionId id);
  // Closes a connection of ours without any reaction of its closed callback (the caller has
  // cleared it from the record).
  void DiscardConnection(ConnectionId id);
  // The close rule of the account's connection kind.
  static CloseRule RuleFor(const accounts::BotRecord& bot, int code);
  // The red line of a refusing close code, also kept as the account's last failure.
  void LogRefusal(accounts::BotRecord& bot, const CloseRule& rule);
  bool RetryForever() const;
  // Offline with the lost-connection line (or "离线成功！" when it was not online); the record's
  // last failure becomes the lost connection unless `keep_last_error` (a refusal said more).
  void GoOffline(accounts::BotRecord& bot, ConnectionId id, bool keep_last_error = false);
  // The line after a drop's lost-connection line: retrying, or given up and how to change that.
  void LogOutlook(const accounts::BotRecord& bot, bool retrying);
  void ReportStatus(const accounts::BotRecord& bot);
  void SendIdentify(const accounts::BotRecord& bot, ConnectionId id);

  // Starts fn on a session thread; false once stopping.
  bool Spawn(std::function<void()> fn);
  // Waits up to the duration, less when the session stops or `until` becomes true (checked
  // whenever the session is woken). True when the session is stopping.
  bool WaitFor(std::chrono::milliseconds duration, const std::function<bool()>& until);
  bool Stopping() const;
  void Wake();
  // Counts the account's "stop trying" events (take offline, a new login).
  std::uint64_t Generation(std::uint64_t bot_id) const;
  void BumpGeneration(std::uint64_t bot_id);

  WebSocketClient& ws_;
  accounts::BotTable& bots_;
  const accounts::TokenService& tokens_;
  accounts::TokenRefresher& refresher_;
  log::RunLog& log_;
  const support::Settings& settings_;
  support::WorkerPool& receive_pool_;
  const SessionHooks hooks_;
  const SessionTiming timing_;
  SessionFlags flags_;
  std::atomic<bool> frame_dropped_{false};  // the dropped-frame line has been written
  SessionFrames frames_;

  mutable std::mutex jobs_lock_;  // guards jobs_, stopping_ (with wake_), replaced_, links_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Job> jobs_;
  std::unordered_map<std::uint64_t, Link> links_;
  // Taken inside jobs_lock_ by wait conditions, never the other way round.
  mutable std::mutex generations_lock_;
  std::unordered_map<std::uint64_t, std::uint64_t> generations_;
  // Connections closed because a newer one replaced them: their closed callback changes nothing.
  std::unordered_set<ConnectionId> replaced_;

  std::mutex feeds_lock_;  // guards the map; a Feed itself belongs to its connection's thread
  std::unordered_map<ConnectionId, std::unique_ptr<Feed>> feeds_;

  std::mutex status_lock_;  // orders status notifications
  std::unordered_map<std::uint64_t, bool> reported_;
};

}  // namespace ruda::gateway
