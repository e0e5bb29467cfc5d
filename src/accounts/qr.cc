/*
 * Runs the bind-by-QR-code flow against the platform and handles the result file that the separate
 * QR tool shares with the desktop. Flow draws a random key and creates a task through Post,
 * reports the task through on_task, then polls it on a fixed interval until it is completed,
 * expired, cancelled or the deadline passes. An expired task loops back to a new key and a new
 * task; a completed one has its secret decrypted with that task's key. WriteQrResult and
 * ReadQrResult meet at the path QrResultPath derives from the session: the writer creates the file
 * exclusively with mode 0600, and the reader checks the file's type, owner and mode before reading
 * it and then removes it.
 */
#include "accounts/qr.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <thread>

#include "net/http_request.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/settings.h"
#include "support/tool.h"
#include "support/url.h"

namespace ruda::accounts {
namespace {

// AES-256 key length: NewKey draws this many bytes, and DecryptBotSecret and EncryptBotSecret
// reject a key of any other size.
constexpr std::size_t kKeyBytes = 32;
// GCM nonce length, set explicitly with EVP_CTRL_GCM_SET_IVLEN; the sealed form begins with these
// bytes.
constexpr std::size_t kNonceBytes = 12;
// GCM tag length; the sealed form ends with these bytes, so decoded input shorter than nonce plus
// tag (28 bytes) is refused.
constexpr std::size_t kTagBytes = 16;
// ReadQrResult refuses a larger file before it allocates a buffer for it.
constexpr std::size_t kResultLimit = 64 * 1024;  // a result file is a few dozen bytes
// Sent as the "source" parameter of every connect page address QrPageUrl builds.
constexpr std::string_view kSource = "ruda";

using Clock = std::chrono::steady_clock;

// Deleter that lets a Cipher free its OpenSSL context on every return path of the encrypt and
// decrypt functions.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Reinterprets the view's bytes in place for the OpenSSL calls, so the text must outlive the call
// that uses the pointer.
const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Read once per RunQrFlow call; ca_file goes into every request Post makes.
struct Endpoints {
  std::string create, poll, page, ca_file;
};

// POSTs body as JSON; the parsed answer's "data", or an error text (no secret ever: the bodies
// sent hold the key, so only the platform's "msg" and status are quoted).
struct PlatformAnswer {
  // Filled by Parse even when retcode is not 0; callers read it only once error is empty.
  support::JsonDocument document;
  // Empty on success; otherwise it holds the first failure in this order: transport error, body
  // that is not JSON, retcode not "0".
  std::string error;
};

// Checks run in order, so a transport error skips parsing, and retcode is compared as text:
// anything other than "0" is a failure.
PlatformAnswer Post(const std::string& url, const support::JsonDocument& body,
                    const Endpoints& endpoints, const std::atomic<bool>* cancel) {
  PlatformAnswer answer;
  net::HttpRequest request;
  request.url = url;
  request.method = static_cast<int>(net::Method::kPost);
  request.text_body = body.Serialize();
  request.headers = "Content-Type: application/json\r\nAccept: application/json";
  request.ca_file = endpoints.ca_file;
  // The flow's cancel flag goes with the request; Flow still checks Cancelled itself after each
  // Post returns.
  request.cancel = cancel;
  const net::HttpResponse response = net::Perform(request);
  if (!response.error.empty()) {
    answer.error = response.error;
  } else if (!answer.document.Parse(response.body)) {
    // Only the HTTP status is quoted, never the body.
    answer.error = "应答不是JSON（HTTP " + std::to_string(response.status) + "）";
  } else if (answer.document.GetText("retcode") != "0") {
    const std::string message = answer.document.GetText("msg");
    // Example: retcode 5 with msg "x" gives "retcode 5 x"; with an empty msg it gives just
    // "retcode 5".
    answer.error = "retcode " + answer.document.GetText("retcode") +
                   (message.empty() ? std::string() : " " + message);
  }
  return answer;
}

// A null flag means the flow cannot be cancelled.
bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Sleeps until `until`, waking early when cancelled.
void WaitUntil(Clock::time_point until, const std::atomic<bool>* cancel) {
  // Sleeps in slices of at most 50 ms, so a cancel is noticed within about 50 ms; taking the
  // minimum with the remaining time keeps the last slice from running past until.
  while (!Cancelled(cancel) && Clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
}

// Returns nullopt when RAND_bytes reports failure; Flow turns that into an error instead of using
// the buffer.
std::optional<std::string> NewKey() {
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    return std::nullopt;
  return key;
}

// A non-empty error is what makes QrResult::ok() false.
QrResult Failure(std::string error) {
  QrResult result;
  result.error = std::move(error);
  return result;
}

// Each pass of the outer loop is one task with its own key; the inner loop polls it until it
// completes (return), expires (break to a new task) or the flow ends on cancel, timeout or
// failure.
QrResult Flow(const Endpoints& endpoints, const QrCallbacks& callbacks, const QrOptions& options) {
  // All three addresses are required up front; ca_file may be empty.
  if (endpoints.create.empty() || endpoints.poll.empty() || endpoints.page.empty()) {
    return Failure("未设置扫码服务的地址（endpoints 的 qr_create、qr_poll、qr_page）");
  }
  // A single deadline covers the whole call, so a task that expires and is replaced does not
  // restart the time limit.
  const Clock::time_point deadline = Clock::now() + options.limit;
  // Remaining time rounded up to whole seconds and clamped at zero: 1.2 s left reports 2 s, and a
  // deadline already past reports 0.
  const auto left = [&] {
    return std::chrono::ceil<std::chrono::seconds>(
        std::max<Clock::duration>(Clock::duration::zero(), deadline - Clock::now()));
  };
  // number counts tasks from 1; each new task gets a fresh key, so the secret of a later task is
  // never encrypted under an earlier task's key.
  for (int number = 1;; ++number) {
    const std::optional<std::string> key = NewKey();
    if (!key) return Failure("无法生成随机密钥");
    support::JsonDocument create;
    create.Reset();
    // The key is sent as Base64; error texts come only from Post's transport, status, retcode and
    // msg, so the key never reaches them.
    create.SetText("key", support::Base64Encode(*key));
    PlatformAnswer created = Post(endpoints.create, create, endpoints, options.cancel);
    // Cancellation is checked before the error, so a request ended by cancelling reports
    // "cancelled" rather than a transport failure.
    if (Cancelled(options.cancel)) return Failure("已取消");
    if (!created.error.empty()) return Failure("创建绑定任务失败：" + created.error);
    QrTask task;
    task.id = created.document.GetText("data.task_id");
    if (task.id.empty()) return Failure("创建绑定任务失败：应答中没有 task_id");
    task.url = QrPageUrl(endpoints.page, task.id);
    task.number = number;
    if (callbacks.on_task) callbacks.on_task(task);

    // Each new task starts as waiting for on_wait.
    QrStatus status = QrStatus::kWaiting;
    int failures = 0;
    while (true) {
      // Called before the first poll and before every later one, including after a failed poll,
      // which reports the previous status.
      if (callbacks.on_wait) callbacks.on_wait(status, left());
      // Waits until the next poll or the deadline, whichever is sooner: with a 2 s interval and
      // 0.5 s left it waits 0.5 s, and the deadline check below then ends the flow.
      WaitUntil(std::min(deadline, Clock::now() + options.interval), options.cancel);
      if (Cancelled(options.cancel)) return Failure("已取消");
      // Timeout is checked before polling, so no poll goes out after the deadline.
      if (Clock::now() >= deadline) return Failure("等待扫码超时");
      support::JsonDocument poll;
      poll.Reset();
      poll.SetText("task_id", task.id);
      PlatformAnswer polled = Post(endpoints.poll, poll, endpoints, options.cancel);
      if (Cancelled(options.cancel)) return Failure("已取消");
      if (!polled.error.empty()) {
        // failures counts consecutive failed polls: with poll_failures 3, two failures in a row
        // are waited out and the third ends the flow; a good poll resets the count.
        if (++failures >= options.poll_failures)
          return Failure("查询扫码结果失败：" + polled.error);
        continue;
      }
      failures = 0;
      // 3 breaks to a new task and 2 finishes; otherwise the status becomes scanned for 1, and
      // waiting for 0 or any unknown code.
      const int code = polled.document.GetInt("data.status");
      if (code == static_cast<int>(QrStatus::kExpired)) break;  // a new task and a new code
      if (code != static_cast<int>(QrStatus::kCompleted)) {
        status =
            code == static_cast<int>(QrStatus::kScanned) ? QrStatus::kScanned : QrStatus::kWaiting;
        continue;
      }
      QrResult result;
      result.appid = polled.document.GetText("data.bot_appid");
      result.user_openid = polled.document.GetText("data.user_openid");
      // AppID is required; user_openid is allowed to be empty.
      if (result.appid.empty()) return Failure("扫码已完成，但平台没有给出 AppID");
      // Decrypts with the key generated for this very task, which is still in scope.
      std::optional<std::string> secret =
          DecryptBotSecret(polled.document.GetText("data.bot_encrypt_secret"), *key);
      // An empty decrypted secret is treated the same as a failed decryption.
      if (!secret || secret->empty()) {
        return Failure("扫码已完成，但平台发来的密钥无法解密（数据损坏或密钥不符）");
      }
      result.secret = std::move(*secret);
      return result;
    }
  }
}

}  // namespace

// Reads the endpoints from settings once and turns any std::exception escaping Flow into a failure
// result.
QrResult RunQrFlow(const support::Settings& settings, const QrCallbacks& callbacks,
                   const QrOptions& options) {
  const Endpoints endpoints{settings.Get(support::SettingId::kQrCreate),
                            settings.Get(support::SettingId::kQrPoll),
                            settings.Get(support::SettingId::kQrPage),
                            settings.Get(support::SettingId::kCaFile)};
  try {
    return Flow(endpoints, callbacks, options);
  } catch (const std::exception& error) {
    return Failure(std::string("扫码添加出错：") + error.what());
  }
}

std::string_view QrStatusText(QrStatus status) {
  // Every status other than scanned shows the scan prompt.
  return status == QrStatus::kScanned ? "已扫码，请在手机上确认" : "请用手机QQ扫描二维码";
}

// Only task_id is percent-encoded; page is used as given. Example: page "p" gives
// "p?task_id=ID&source=ruda&_wv=2", while "p?x=1" gets "&task_id=..." appended.
std::string QrPageUrl(std::string_view page, std::string_view task_id) {
  std::string url(page);
  url += url.find('?') == std::string::npos ? '?' : '&';
  url +=
      "task_id=" + support::PercentEncode(task_id) + "&source=" + std::string(kSource) + "&_wv=2";
  return url;
}

// Splits the decoded bytes: for 40 bytes, bytes 0–11 are the nonce, 12–23 the ciphertext and 24–39
// the tag. 28 bytes give empty ciphertext, which decrypts to an empty secret.
std::optional<std::string> DecryptBotSecret(std::string_view encrypted, std::string_view key) {
  const std::optional<std::string> bytes = support::Base64Decode(encrypted);
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes || key.size() != kKeyBytes)
    return std::nullopt;
  const std::string_view all(*bytes);
  const std::string_view nonce = all.substr(0, kNonceBytes);
  const std::string_view tag = all.substr(all.size() - kTagBytes);
  const std::string_view sealed = all.substr(kNonceBytes, all.size() - kNonceBytes - kTagBytes);
  Cipher context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  // GCM output is as long as its input, so length + tail ends at sealed.size(); the extra
  // tag-length room is only slack.
  std::string plain(sealed.size() + kTagBytes, '\0');
  int length = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The order is required: cipher with no key, then IV length before key and nonce, and the tag
  // before Final, which is where verification fails on a wrong key or an altered byte. No
  // additional data is supplied.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, Bytes(sealed),
                        static_cast<int>(sealed.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<char*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &tail) == 1;
  if (!ok) {
    // Update has already written plaintext before the tag is checked, so that output is wiped
    // before failing.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(length + tail));
  return plain;
}

// Returns an empty string on a wrong key or nonce size or on any OpenSSL failure; otherwise Base64
// of nonce, ciphertext and tag, which is the layout DecryptBotSecret splits.
std::string EncryptBotSecret(std::string_view secret, std::string_view key,
                             std::string_view nonce) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) return {};
  Cipher context(EVP_CIPHER_CTX_new());
  if (!context) return {};
  std::string sealed(secret.size() + kTagBytes, '\0');
  unsigned char tag[kTagBytes];
  int length = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  const bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(context.get(), out, &length, Bytes(secret),
                        static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out + length, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) return {};
  sealed.resize(static_cast<std::size_t>(length + tail));
  return support::Base64Encode(std::string(nonce) + sealed +
                               std::string(reinterpret_cast<const char*>(tag), kTagBytes));
}

// The writer and the reader derive the same path from the same session; if the temporary directory
// cannot be determined, "/tmp" is used.
std::filesystem::path QrResultPath(std::string_view session) {
  std::error_code error;
  std::filesystem::path dir = std::filesystem::temp_directory_path(error);
  if (error) dir = "/tmp";
  return dir / support::Md5Hex("Ng" + std::string(session));
}

bool WriteQrResult(std::string_view session, std::string_view appid, std::string_view secret,
                   std::string* error) {
  const std::filesystem::path path = QrResultPath(session);
  // A leftover of an earlier run of ours goes; in a sticky temporary directory nobody else's
  // file (or link) can be removed, and O_EXCL then refuses to write through it.
  ::unlink(path.c_str());
  // Mode 0600 applies from creation, so the file is never readable by others; O_NOFOLLOW and
  // O_EXCL refuse to create through anything still at the path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) {
      *error = path.string() + (errno == EEXIST ? "：已存在且不属于本用户，未写入" : "：无法创建");
    }
    return false;
  }
  support::JsonDocument document;
  document.Reset();
  document.SetText("appId", appid);
  document.SetText("clientSecret", secret);
  std::string text = document.Serialize();
  // Reapplies 0600 on the open descriptor.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  // Continues after partial writes and retries on EINTR; a write of 0 counts as failure so the
  // loop cannot spin.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Wipes the serialized copy, which holds the secret.
  OPENSSL_cleanse(text.data(), text.size());
  // close is evaluated first so the descriptor is always closed, even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    if (error != nullptr) *error = path.string() + "：写入失败";
  }
  return ok;
}

// A refused file returns before the unlink and is left in place; a file that is read is removed
// whether or not it parses.
std::optional<QrToolResult> ReadQrResult(std::string_view session, std::string* error) {
  const std::filesystem::path path = QrResultPath(session);
  const auto refuse = [&](const char* why) -> std::optional<QrToolResult> {
    if (error != nullptr) *error = path.string() + "：" + why;
    return std::nullopt;
  };
  // O_NOFOLLOW makes a symbolic link fail with ELOOP; O_NONBLOCK keeps the open from blocking on a
  // FIFO at the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(errno == ELOOP ? "是符号链接，未读取" : "不存在");
  struct stat info {};
  // Checks the opened descriptor itself, so what is checked is what gets read: a regular file,
  // owned by the effective user, with no group or other bits (mode 0640 & 077 = 040, refused), and
  // within kResultLimit.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0 || info.st_size > static_cast<off_t>(kResultLimit)) {
    ::close(fd);
    return refuse("不是本用户的私有文件，未读取");
  }
  // Sized from fstat; if the file is shorter when read, the loop stops at end of file and resize
  // trims the buffer.
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  ::unlink(path.c_str());
  support::JsonDocument document;
  const bool parsed = document.Parse(text);
  // Wipes the raw text; the parsed document still holds the values until it goes out of scope.
  OPENSSL_cleanse(text.data(), text.size());
  if (!parsed) return refuse("不是JSON");
  return QrToolResult{document.GetText("appId"), document.GetText("clientSecret")};
}

// Tries program_dir, then run_dir, skipping empty ones, and returns the first path that access
// reports executable.
std::filesystem::path FindQrTool(const std::filesystem::path& program_dir,
                                 const std::filesystem::path& run_dir) {
  for (const std::filesystem::path& dir : {program_dir, run_dir}) {
    if (dir.empty()) continue;
    const std::filesystem::path tool = dir / kQrToolName;
    if (::access(tool.c_str(), X_OK) == 0) return tool;
  }
  return {};
}

// How long the tool and what it started get to end on SIGTERM when the wait is cancelled.
constexpr auto kToolGrace = std::chrono::milliseconds(500);

QrToolEnd RunQrTool(const std::filesystem::path& tool, const std::filesystem::path& run_dir,
                    std::string_view session, const std::atomic<bool>& cancel) {
  support::ToolOptions options;
  options.input = options.output = options.error = support::ToolStream::kInherit;
  options.working_dir = run_dir;
  // A group of its own, so that ending it reaches whatever the tool started too.
  options.own_group = true;
  options.grace = kToolGrace;
  support::ChildProcess child;
  // The tool gets the session, the run directory and --window as arguments.
  if (!child.Start(tool, {std::string(session), "--dir", run_dir.string(), "--window"}, options)) {
    return QrToolEnd::kFailed;
  }
  // No deadline: only the tool's exit or cancel ends the wait.
  const support::ToolResult result = child.Wait(Clock::time_point::max(), &cancel);
  if (result.outcome == support::ToolOutcome::kCancelled) return QrToolEnd::kCancelled;
  // Any outcome other than cancellation or success, including a non-zero exit, maps to kFailed.
  return result.succeeded() ? QrToolEnd::kCompleted : QrToolEnd::kFailed;
}

}  // namespace ruda::accounts
