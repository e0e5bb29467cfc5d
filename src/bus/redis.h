#pragma once

// The Redis side of the bus: its address ("redis://HOST:PORT[/PREFIX]"), the names of the keys it
// uses, and one synchronous connection (hiredis) that reconnects on demand.
//
// A connection belongs to one thread at a time. Nothing throws.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace ruda::support {
class Settings;
}

namespace ruda::bus {

// Section "bus" of main/setting.ini; the command line's --bus overrides "address". Redis's AUTH
// password ("password") is only ever read from the settings file: an address on the command line
// would show it in the process list, so an address holding one is refused.

inline constexpr std::int64_t kDefaultMaxLength = 1000000;
inline constexpr std::string_view kDefaultGroup = "ruda";
inline constexpr int kDefaultClaimIdleSeconds = 30;
inline constexpr int kDefaultSendWaitMs = 5000;

struct Address {
  std::string host;
  std::uint16_t port = 6379;
  std::string prefix = "ruda";  // every key starts with prefix + ":"
  // Sent with AUTH after connecting when not empty; never part of AddressText, never logged.
  std::string password = {};
};

// nullopt (with the reason in error) for anything but redis://HOST[:PORT][/PREFIX]; a prefix
// holds letters, digits, '_', '-' and '.' only; a user or password ("user:pass@") is refused.
std::optional<Address> ParseAddress(std::string_view text, std::string* error);
// The address as ParseAddress reads it, prefix included ("redis://HOST:PORT/PREFIX").
std::string AddressText(const Address& address);

struct BusOptions {
  Address address;
  std::int64_t max_length = kDefaultMaxLength;
  std::string group = std::string(kDefaultGroup);
  std::chrono::milliseconds claim_idle{kDefaultClaimIdleSeconds * 1000};
  double global_rate = 0;  // sends per second over every host; 0: no global bucket
  std::chrono::milliseconds send_wait{kDefaultSendWaitMs};
};

// The bus settings of section "bus", the address replaced by `address_override` when that is not
// empty. nullopt when no address is set (error "") or it is invalid (error says why).
std::optional<BusOptions> BusOptionsFromSettings(const support::Settings& settings,
                                                 std::string_view address_override,
                                                 std::string* error);

// Key names, all below the prefix.
struct Keys {
  std::string prefix;
  std::string Stream(std::string_view appid) const { return Join("events", appid); }
  std::string DeadLetters(std::string_view appid) const { return Join("dead", appid); }
  std::string Seen(std::string_view appid, std::string_view event_id) const {
    return Join("seen", appid) + ":" + std::string(event_id);
  }
  std::string Claims(std::string_view appid) const { return Join("claims", appid); }
  std::string Bucket(std::string_view name) const { return Join("bucket", name); }
  std::string Join(std::string_view kind, std::string_view name) const {
    return prefix + ":" + std::string(kind) + ":" + std::string(name);
  }
};

// A reply, owned.
struct ReplyDeleter {
  void operator()(redisReply* reply) const;
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Reading replies without touching hiredis types elsewhere.
bool IsError(const redisReply* reply);
bool IsNil(const redisReply* reply);
std::string_view TextOf(const redisReply* reply);              // string, status or error text
long long IntegerOf(const redisReply* reply);                  // an integer (or a string of digits)
std::size_t SizeOf(const redisReply* reply);                   // elements of an array
const redisReply* At(const redisReply* reply, std::size_t i);  // null beyond the array

class Connection {
 public:
  explicit Connection(Address address, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects when not connected; false (with error()) when Redis cannot be reached.
  bool Ensure();
  bool connected() const { return context_ != nullptr; }
  // Drops the connection (the next Ensure makes a new one).
  void Reset();
  // One command; null when the connection failed (it is then dropped). A Redis error is a reply.
  Reply Command(const std::vector<std::string>& argv);
  // Several commands in one round trip; empty when the connection failed mid-way.
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& commands);
  // Runs a Lua script by its digest, loading it on the first NOSCRIPT.
  Reply Script(std::string_view source, const std::vector<std::string>& keys,
               const std::vector<std::string>& args);
  // Reply time-out for the following commands (a blocking read needs more than its block time).
  void SetTimeout(std::chrono::milliseconds timeout);
  const std::string& error() const { return error_; }
  const Address& address() const { return address_; }

 private:
  Address address_;
  std::chrono::milliseconds timeout_;
  redisContext* context_ = nullptr;
  std::string error_;
};

}  // namespace ruda::bus
