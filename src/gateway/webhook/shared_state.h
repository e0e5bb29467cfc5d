#pragma once

// What every connection of one receiver shares: the bot list and the signing keys made from it,
// the counters, and the operator's log lines (the refused and the malformed requests held to one
// line per kind every ten seconds). Also the HTTP types and helpers the parts answer with.
//
// Threads: the key lookups and the Note… calls on the receiver's I/O thread only; Log, Alert,
// the counters and Stats on any thread. Nothing throws.

#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/webhook/receiver.h"
#include "gateway/webhook/signature.h"
#include "support/log_limit.h"

namespace ruda::gateway::webhook {

// Time a client has for its TLS handshake, for one whole request once it starts sending, and to
// take an answer that ends its connection.
inline constexpr std::chrono::seconds kRequestTimeout{30};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A response of ours, with a JSON body unless `body` is empty.
Response MakeResponse(boost::beast::http::status status, std::string_view body, unsigned version);

// A header value fit for a log line: printable ASCII only, at most 64 characters.
std::string Printable(std::string_view text);

// "64 MiB", or bytes below one MiB.
std::string SizeText(std::size_t bytes);

class SharedState {
 public:
  // Takes the hooks of `options` (bots, log, alert, now); the rest stays with the caller.
  explicit SharedState(const ReceiverOptions& options);

  void Log(std::string line) const;
  // `Log` takes it when no alert hook was given.
  void Alert(std::string line) const;
  // Unix seconds, from the hook or the system clock.
  std::int64_t Now() const;

  // The key of a known AppID, made once per secret; nullptr for an AppID no bot has. The pointer
  // holds until the next call.
  const SigningKey* KeyOf(std::string_view appid);
  // The AppID whose client secret this is; every candidate is compared in full.
  std::optional<std::string> AppIdOfSecret(std::string_view secret);

  // A callback answered 401; `appid` is the caller's claim, logged as printable text only.
  void NoteRefused(std::string_view why, std::string_view appid, std::string_view peer);
  // A request that is not a callback we can take (answered, or its connection cut).
  void NoteMalformed(std::string_view why, std::string_view peer);

  struct Counters {
    std::atomic<std::uint64_t> accepted{0}, refused{0}, delivered{0}, dropped{0}, duplicates{0},
        retries{0}, malformed{0}, forgotten{0};
  };
  Counters& counters() { return counters_; }
  ReceiverStats Stats() const;

 private:
  std::vector<WebhookBot> Bots() const;

  const std::function<std::vector<WebhookBot>()> bots_;
  const std::function<void(std::string)> log_;
  const std::function<void(std::string)> alert_;
  const std::function<std::int64_t()> now_;
  struct CachedKey {
    std::string secret;
    SigningKey key;
  };
  std::unordered_map<std::string, CachedKey> keys_;  // by AppID
  support::LogLimit refusal_log_;
  support::LogLimit malformed_log_;
  Counters counters_;
};

}  // namespace ruda::gateway::webhook
