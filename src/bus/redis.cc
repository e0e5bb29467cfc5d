#include "bus/redis.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "support/settings.h"
#include "support/strings.h"

namespace ruda::bus {
namespace {

constexpr std::string_view kScheme = "redis://";

// 1500 ms becomes 1 s and 500000 µs.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

bool PrefixCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

Reply Wrap(void* reply) { return Reply(static_cast<redisReply*>(reply)); }

// Lowercase hex, two digits per byte, the SHA-1 by which EVALSHA names a script.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The whole text must be a non-negative number. "", "12x" and "-5" all give the fallback, while
// "0" is returned as 0.
long long SettingNumber(const support::Settings& settings, support::SettingId key,
                        long long fallback) {
  const std::string text = settings.Get(key);
  long long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() && value >= 0 ? value
                                                                                  : fallback;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Address> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!text.starts_with(kScheme)) return fail("the bus address must start with redis://");
  std::string_view rest = text.substr(kScheme.size());
  // Only the part before the first slash is searched for '@', since the prefix is checked on its
  // own below.
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    return fail("the bus address must not hold a user or password: set [bus] password in "
                "main/setting.ini");
  }
  Address address;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view prefix = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!prefix.empty()) {
      for (char c : prefix) {
        if (!PrefixCharacter(c)) return fail("invalid bus key prefix: " + std::string(prefix));
      }
      address.prefix = std::string(prefix);
    }
  }
  std::string_view host = rest;
  // The last colon is the one split on, so a bracketed IPv6 host keeps its own colons.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    const std::string_view port_text = rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, failure] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (failure != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      return fail("invalid bus port: " + std::string(port_text));
    }
    address.port = static_cast<std::uint16_t>(port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail("the bus address names no host");
  address.host = std::string(host);
  // Success clears any stale error, so callers can test the error text alone.
  if (error) error->clear();
  return address;
}

std::string AddressText(const Address& address) {
  const bool bracket = address.host.find(':') != std::string::npos;
  return std::string(kScheme) + (bracket ? "[" + address.host + "]" : address.host) + ":" +
         std::to_string(address.port) + "/" + address.prefix;
}

std::optional<BusOptions> BusOptionsFromSettings(const support::Settings& settings,
                                                 std::string_view address_override,
                                                 std::string* error) {
  // nullopt with an empty error means no bus is configured. With an error set, the address was
  // invalid.
  if (error) error->clear();
  const std::string text = address_override.empty() ? settings.Get(support::SettingId::kBusAddress)
                                                    : std::string(address_override);
  if (text.empty()) return std::nullopt;
  auto address = ParseAddress(text, error);
  if (!address) return std::nullopt;
  BusOptions options;
  options.address = std::move(*address);
  options.address.password = settings.Get(support::SettingId::kBusPassword);
  options.max_length =
      SettingNumber(settings, support::SettingId::kBusMaxLength, kDefaultMaxLength);
  // SettingNumber accepts 0, so a zero length is replaced here as well.
  if (options.max_length <= 0) options.max_length = kDefaultMaxLength;
  if (std::string group = settings.Get(support::SettingId::kBusGroup); !group.empty()) {
    options.group = std::move(group);
  }
  const long long idle =
      SettingNumber(settings, support::SettingId::kBusClaimIdle, kDefaultClaimIdleSeconds);
  options.claim_idle = std::chrono::seconds(idle > 0 ? idle : kDefaultClaimIdleSeconds);
  // An unset or invalid rate gives 0.
  options.global_rate =
      static_cast<double>(SettingNumber(settings, support::SettingId::kBusGlobalRate, 0));
  options.send_wait = std::chrono::milliseconds(
      SettingNumber(settings, support::SettingId::kBusSendWait, kDefaultSendWaitMs));
  return options;
}

void ReplyDeleter::operator()(redisReply* reply) const {
  if (reply) freeReplyObject(reply);
}

bool IsError(const redisReply* reply) { return reply && reply->type == REDIS_REPLY_ERROR; }
// A null reply counts as nil.
bool IsNil(const redisReply* reply) { return !reply || reply->type == REDIS_REPLY_NIL; }

std::string_view TextOf(const redisReply* reply) {
  if (!reply) return {};
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string_view(reply->str, reply->len);
    default:
      return {};
  }
}

// Non-integer replies are read through their text, so numbers sent as bulk strings work as well.
long long IntegerOf(const redisReply* reply) {
  if (!reply) return 0;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  return support::LeadingInteger(TextOf(reply));
}

std::size_t SizeOf(const redisReply* reply) {
  return reply && reply->type == REDIS_REPLY_ARRAY ? reply->elements : 0;
}

// Out of range or not an array gives null, which the accessors above treat as empty or 0.
const redisReply* At(const redisReply* reply, std::size_t i) {
  return i < SizeOf(reply) ? reply->element[i] : nullptr;
}

Connection::Connection(Address address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {}

Connection::~Connection() { Reset(); }

void Connection::Reset() {
  if (context_) redisFree(context_);
  context_ = nullptr;
}

// On any failure context_ stays null and error_ holds the reason. The same timeout covers
// connecting and every later command.
bool Connection::Ensure() {
  if (context_) return true;
  redisContext* context =
      redisConnectWithTimeout(address_.host.c_str(), address_.port, ToTimeval(timeout_));
  if (context == nullptr || context->err) {
    error_ = context ? context->errstr : "out of memory";
    if (context) redisFree(context);
    return false;
  }
  redisSetTimeout(context, ToTimeval(timeout_));
  redisEnableKeepAlive(context);
  if (!address_.password.empty()) {
    // AUTH goes by argument vector with explicit lengths, so the password is passed as given and
    // not formatted into command text.
    const char* argv[] = {"AUTH", address_.password.data()};
    const size_t lengths[] = {4, address_.password.size()};
    Reply reply = Wrap(redisCommandArgv(context, 2, argv, lengths));
    if (!reply || IsError(reply.get())) {
      // Redis's answer names no password ("WRONGPASS invalid username-password pair …").
      error_ = reply ? "AUTH: " + std::string(TextOf(reply.get())) : context->errstr;
      redisFree(context);
      return false;
    }
  }
  context_ = context;
  error_.clear();
  return true;
}

void Connection::SetTimeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  if (context_) redisSetTimeout(context_, ToTimeval(timeout_));
}

// A pipeline of one command. It gives null when the connection failed.
Reply Connection::Command(const std::vector<std::string>& argv) {
  std::vector<std::vector<std::string>> one{argv};
  std::vector<Reply> replies = Pipeline(one);
  return replies.empty() ? nullptr : std::move(replies.front());
}

// Every command is appended to hiredis's output buffer first, and the first redisGetReply sends
// them all, so the batch costs one round trip. A failure anywhere drops every reply and resets the
// connection, so a caller never sees part of a batch and the next call reconnects.
std::vector<Reply> Connection::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  std::vector<Reply> replies;
  if (!Ensure()) return replies;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& command : commands) {
    argv.clear();
    lengths.clear();
    for (const std::string& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK) {
      error_ = context_->errstr;
      Reset();
      return {};
    }
  }
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* reply = nullptr;
    if (redisGetReply(context_, &reply) != REDIS_OK || reply == nullptr) {
      error_ = context_->errstr;
      Reset();
      return {};
    }
    replies.push_back(Wrap(reply));
  }
  return replies;
}

// EVALSHA is tried first so the source is not sent each time. On NOSCRIPT, EVAL runs the source
// and Redis caches it, so the next EVALSHA finds it. Other errors are returned as they came.
Reply Connection::Script(std::string_view source, const std::vector<std::string>& keys,
                         const std::vector<std::string>& args) {
  auto command = [&](std::string_view verb, std::string first) {
    std::vector<std::string> argv{std::string(verb), std::move(first), std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  Reply reply = Command(command("EVALSHA", Sha1Hex(source)));
  if (IsError(reply.get()) && TextOf(reply.get()).starts_with("NOSCRIPT")) {
    reply = Command(command("EVAL", std::string(source)));
  }
  return reply;
}

}  // namespace ruda::bus
