/*
 * Implements the receiver's shared state: the log, alert, clock and bot-list hooks with their
 * fallbacks, a per-AppID cache of signing keys rebuilt when a bot's secret changes, the relay
 * secret lookup, and the counters with rate-limited log lines. Also holds the small HTTP and text
 * helpers the other parts answer and log with.
 */
#include "gateway/webhook/shared_state.h"

#include <openssl/crypto.h>

#include <chrono>

namespace ruda::gateway::webhook {
namespace {

namespace http = boost::beast::http;

// At most one line per kind of bad request in this time.
constexpr std::chrono::seconds kBadRequestLogPeriod{10};

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length of a client secret is no secret worth hiding; the bytes are.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The Server header is set on every response; Content-Type only when there is a body.
Response MakeResponse(http::status status, std::string_view body, unsigned version) {
  Response response{status, version};
  response.set(http::field::server, "ruda");
  if (!body.empty()) response.set(http::field::content_type, "application/json");
  response.body() = std::string(body);
  return response;
}

// E.g. "a\tb" becomes "a?b"; a 70-character value keeps its first 64 and gains an ellipsis.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 64)) out += c >= 0x20 && c < 0x7f ? c : '?';
  if (text.size() > 64) out += "…";
  return out;
}

// Only whole MiB are shown in MiB: 64 << 20 gives "64 MiB", while 1048577 is shown in bytes.
std::string SizeText(std::size_t bytes) {
  return bytes >= (1 << 20) && bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                      : std::to_string(bytes) + " 字节";
}

SharedState::SharedState(const ReceiverOptions& options)
    : bots_(options.bots),
      log_(options.log),
      alert_(options.alert),
      now_(options.now),
      refusal_log_(kBadRequestLogPeriod),
      malformed_log_(kBadRequestLogPeriod) {}

void SharedState::Log(std::string line) const {
  if (log_) log_(std::move(line));
}

void SharedState::Alert(std::string line) const {
  if (alert_) {
    alert_(std::move(line));
  } else {
    Log(std::move(line));
  }
}

std::int64_t SharedState::Now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<WebhookBot> SharedState::Bots() const {
  return bots_ ? bots_() : std::vector<WebhookBot>{};
}

// Only the first bot with this AppID and a non-empty secret is used; if its key cannot be made,
// nullptr is returned without trying later ones.
const SigningKey* SharedState::KeyOf(std::string_view appid) {
  for (WebhookBot& bot : Bots()) {
    if (bot.appid != appid || bot.secret.empty()) continue;
    auto found = keys_.find(bot.appid);
    // A cached key is reused only while the bot's secret is unchanged; a new secret replaces the
    // entry, which is why the returned pointer holds only until the next call.
    if (found != keys_.end() && ConstantTimeEquals(found->second.secret, bot.secret)) {
      return &found->second.key;
    }
    auto key = SigningKey::FromSecret(bot.secret);
    if (!key) return nullptr;
    keys_.insert_or_assign(bot.appid, CachedKey{std::move(bot.secret), std::move(*key)});
    return &keys_.find(std::string(appid))->second.key;
  }
  return nullptr;
}

std::optional<std::string> SharedState::AppIdOfSecret(std::string_view secret) {
  std::optional<std::string> match;
  for (WebhookBot& bot : Bots()) {
    // The comparison runs before the `!match` test, so every bot's secret is compared even after a
    // match; the first match wins.
    if (!bot.secret.empty() && ConstantTimeEquals(bot.secret, secret) && !match) {
      match = std::move(bot.appid);
    }
  }
  return match;
}

void SharedState::NoteRefused(std::string_view why, std::string_view appid, std::string_view peer) {
  // The counter rises on every call; the line reaches the log only when the limiter returns it.
  counters_.refused.fetch_add(1, std::memory_order_relaxed);
  if (auto line = refusal_log_.Line("WebHook 回调被拒绝（401，" + std::string(why) + "）：AppID " +
                                    Printable(appid) + "，来自 " + std::string(peer))) {
    Log(std::move(*line));
  }
}

void SharedState::NoteMalformed(std::string_view why, std::string_view peer) {
  counters_.malformed.fetch_add(1, std::memory_order_relaxed);
  if (auto line = malformed_log_.Line("WebHook 收到无法处理的请求（" + std::string(why) +
                                      "），来自 " + std::string(peer))) {
    Log(std::move(*line));
  }
}

// Each counter is loaded on its own, so the figures need not come from one instant.
ReceiverStats SharedState::Stats() const {
  return ReceiverStats{counters_.accepted.load(),   counters_.refused.load(),
                       counters_.delivered.load(),  counters_.dropped.load(),
                       counters_.duplicates.load(), counters_.retries.load(),
                       counters_.malformed.load(),  counters_.forgotten.load()};
}

}  // namespace ruda::gateway::webhook
