#pragma once

// Creating a bot by QR code: the platform's bind task. A task is created with a fresh 32-byte key;
// its QR code holds the address of the platform's connect page for the task; the operator scans
// it with mobile QQ and confirms; polling every two seconds then yields the new bot's AppID and its
// client secret, encrypted with AES-256-GCM under the task's key. A task that expires is replaced
// by a new one (a new QR code).
//
// Also here: the result file through which the QR tool (qbot_qr_auth) hands an AppID and secret
// to the desktop, private to the user and removed by its reader.
//
// Addresses come from section "endpoints": "qr_create", "qr_poll", "qr_page", "ca_file". The key
// and the secret never appear in a log line, an error text or a callback other than the result.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ruda::support {
class Settings;
}

namespace ruda::accounts {

// Status of a bind task as the poll reports it.
enum class QrStatus { kWaiting = 0, kScanned = 1, kCompleted = 2, kExpired = 3 };

// What the operator should do now: "请用手机QQ扫描二维码" or, once scanned, confirm on the phone.
std::string_view QrStatusText(QrStatus status);

struct QrTask {
  std::string id;
  std::string url;  // the QR code's content: the connect page with the task id
  int number = 1;   // 1 for the first task, 2 for the one after an expiry, ...
};

struct QrCallbacks {
  // A task was created: show its QR code (replacing an expired one). May be empty.
  std::function<void(const QrTask&)> on_task;
  // After each poll (and once before the first): the last status and the time left. May be empty.
  std::function<void(QrStatus, std::chrono::seconds left)> on_wait;
};

struct QrOptions {
  std::chrono::milliseconds interval{2000};  // between two polls
  std::chrono::seconds limit{300};           // the whole wait, new tasks included
  // Polls that fail one after the other (transport error, no JSON, retcode not 0) before the
  // flow gives up; a single failure is waited out.
  int poll_failures = 3;
  // The flow ends within a fraction of a second once this becomes true. Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

struct QrResult {
  std::string appid;
  std::string secret;
  std::string user_openid;  // the scanner, as the platform names them
  std::string error;        // empty on success; else why no bot came (for the operator)

  bool ok() const { return error.empty(); }
};

// Runs the whole flow on the calling thread: task, QR, polls, a new task after each expiry,
// decryption. Never throws; every failure (endpoint missing or unreachable, retcode not 0, the
// time limit, cancellation, a secret that does not decrypt) comes back as error.
QrResult RunQrFlow(const support::Settings& settings, const QrCallbacks& callbacks,
                   const QrOptions& options = {});

// The connect page address for a task: page + "?task_id=" + id (escaped) + "&source=ruda&_wv=2".
std::string QrPageUrl(std::string_view page, std::string_view task_id);

// Decrypts "bot_encrypt_secret": Base64 of nonce (12 bytes) + ciphertext + tag (16 bytes),
// AES-256-GCM under key (32 bytes), no additional data. nullopt when the text is no Base64, too
// short, or the tag does not verify (wrong key, altered bytes).
std::optional<std::string> DecryptBotSecret(std::string_view encrypted, std::string_view key);
// The inverse, with the given 12-byte nonce (tests and the fake platform's counterpart).
std::string EncryptBotSecret(std::string_view secret, std::string_view key, std::string_view nonce);

// --- the QR tool's result file ---

inline constexpr const char* kQrToolName = "qbot_qr_auth";

// <temporary directory>/<MD5 hex of "Ng" + session>, the temporary directory being $TMPDIR or
// /tmp (std::filesystem::temp_directory_path).
std::filesystem::path QrResultPath(std::string_view session);

// Writes {"appId","clientSecret"} to the result file: a stale file of ours is removed first, then
// the file is created new (O_EXCL, O_NOFOLLOW) with mode 0600, so a file or link planted by
// someone else is never written through. False (with why in *error) when that fails.
bool WriteQrResult(std::string_view session, std::string_view appid, std::string_view secret,
                   std::string* error);

struct QrToolResult {
  std::string appid, secret;
};
// Reads the result file and removes it. nullopt when there is none, or it is no regular file of
// this user with mode 0600 or stricter (then it is left alone and *error says why), or when it
// holds no JSON. Members may be empty.
std::optional<QrToolResult> ReadQrResult(std::string_view session, std::string* error = nullptr);

// The QR tool: beside the running program first (where it is installed), then in the run
// directory. Empty when neither holds an executable one.
std::filesystem::path FindQrTool(const std::filesystem::path& program_dir,
                                 const std::filesystem::path& run_dir);

enum class QrToolEnd {
  kCompleted,   // the tool ended with status 0: its result file is written
  kFailed,      // it could not be started, or ended otherwise (closed by the operator, an error)
  kCancelled,   // cancel became true first: the tool and everything it started were ended
};

// Runs the QR tool as "TOOL SESSION --dir RUN_DIR --window" in the run directory, in a process
// group of its own, and waits until it ends (the tool keeps its own time limit). When *cancel
// becomes true first, the whole group is ended (SIGTERM, then SIGKILL after a short grace) and the
// call returns within a fraction of a second: a closing desktop never waits for the tool. Blocks
// the calling thread only; any thread.
QrToolEnd RunQrTool(const std::filesystem::path& tool, const std::filesystem::path& run_dir,
                    std::string_view session, const std::atomic<bool>& cancel);

}  // namespace ruda::accounts
