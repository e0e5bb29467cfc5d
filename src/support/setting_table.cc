/*
 * Holds the fixed table of every setting, one row per SettingId with its section, key, default,
 * value kind, a boolean flag and help text, and checks values against the rule for each kind.
 * Setting indexes kTable directly by the id's number, which the static_asserts enforce at compile
 * time, while the lookups by section and key scan it linearly and compare without case.
 * SettingAccepts and AcceptedText map a row's kind to a KindRule in kRules. Its validators build
 * on shared parsers for whole numbers, host names, ports and scheme-prefixed addresses.
 */
#include "support/setting_table.h"

#include <array>
#include <charconv>
#include <filesystem>

#include "support/strings.h"

namespace ruda::support {
namespace {

using enum SettingId;
using enum SettingKind;

// Local aliases of the section names declared in the header; the rows below refer to these.
constexpr std::string_view kSetting = kSettingSection;
constexpr std::string_view kEndpoints = kEndpointSection;
constexpr std::string_view kWebhook = kWebhookSection;
constexpr std::string_view kBus = kBusSection;
constexpr std::string_view kStore = kStoreSection;
constexpr std::string_view kService = kServiceSection;
constexpr std::string_view kOneBot = kOneBotSection;

// Rows must stay in SettingId order, since Setting indexes this array by the id's numeric value.
// Rows of one section also stay together, because SettingSectionList starts a new item only when a
// row's section differs from the previous row's.
constexpr SettingEntry kTable[] = {
    {kAutoLogin, kSetting, "自动登录", "关闭", kSwitch, false,
     "log every account in once they are loaded (only when exactly 开启)"},
    {kRelogin, kSetting, "掉线重启", "关闭", kSwitch, false,
     "never give an account up after its connection drops: log it in anew until it is back"},
    {kReloadProtection, kSetting, "插件重载保护", "开启", kSwitch, false,
     "restart the program instead of reloading a plug-in for the third time"},
    {kLogCleanup, kSetting, "日志清理", "500", kCount, false,
     "clear the run-log list when it holds more lines than this"},
    {kCustomRelay, kSetting, "webhook", "", kRelayAddress, false,
     "the custom relay of scheme 0 (empty: ws://127.0.0.1:8000/ws/)"},
    {kRelayScheme, kSetting, "使用WebHook的方案", "0", kSchemeIndex, false,
     "relay of WebHook accounts: 0 custom, 1 official, 2 and 3 the cloud relays"},
    {kPluginWorkerShare, kSetting, "plugin_worker_share", "0", kWhole, false,
     "the most event workers one plug-in may hold at once (0: all but one)"},
    {kPluginStuckSeconds, kSetting, "plugin_stuck_seconds", "30", kPositive, false,
     "seconds an event export may run before its plug-in shows as stuck and its queue shrinks"},
    {kPluginMemoryMb, kSetting, "plugin_memory_mb", "0", kWhole, false,
     "MiB of data one isolated plug-in's process may use (0: no limit)"},
    {kPluginRestartWindow, kSetting, "plugin_restart_window_seconds", "60", kPositive, false,
     "an isolated plug-in whose process is restarted 5 times within these seconds is disabled"},

    {kOpenApi, kEndpoints, "openapi", "https://api.sgroup.qq.com/", kHttpAddress, false,
     "OpenAPI base address (ends in /), also asked for the gateway address"},
    {kToken, kEndpoints, "token", "https://bots.qq.com/app/getAppAccessToken", kHttpAddress, false,
     "access-token endpoint"},
    {kAvatar, kEndpoints, "avatar", "https://q.qlogo.cn", kHttpAddress, false, "avatar addresses"},
    {kNickname, kEndpoints, "nickname", "", kHttpAddress, false,
     "nickname service (/api/qqnick/ is appended)"},
    {kImageHost, kEndpoints, "imagehost", "", kHttpAddress, false,
     "image-hosting configuration service (/api/bee/imgupload/ is appended)"},
    {kNotice, kEndpoints, "notice", "", kHttpAddress, false, "notice and advertisement lists"},
    {kVersion, kEndpoints, "version", "", kHttpAddress, false,
     "version page (empty: no version check)"},
    {kSite, kEndpoints, "site", "", kHttpAddress, false,
     "the maker's web site, opened when the version check fails"},
    {kRelayOfficial, kEndpoints, "relay_official", "", kRelayAddress, false,
     "relay address of scheme 1"},
    {kRelayCloud1, kEndpoints, "relay_cloud1", "", kRelayAddress, false,
     "relay address of scheme 2"},
    {kRelayCloud2, kEndpoints, "relay_cloud2", "", kRelayAddress, false,
     "relay address of scheme 3"},
    {kRelayCloud1Name, kEndpoints, "relay_cloud1_name", "云转发一", kText, false,
     "name of scheme 2 in the relay choice"},
    {kRelayCloud2Name, kEndpoints, "relay_cloud2_name", "云转发二", kText, false,
     "name of scheme 3 in the relay choice"},
    {kCaFile, kEndpoints, "ca_file", "", kFile, false,
     "an extra CA bundle trusted for HTTPS and WSS"},
    {kQrCreate, kEndpoints, "qr_create", "https://q.qq.com/lite/create_bind_task", kHttpAddress,
     false, "QR bot creation: where a bind task is created"},
    {kQrPoll, kEndpoints, "qr_poll", "https://q.qq.com/lite/poll_bind_result", kHttpAddress, false,
     "QR bot creation: where a bind task is polled"},
    {kQrPage, kEndpoints, "qr_page", "https://q.qq.com/qqbot/openclaw/connect.html", kHttpAddress,
     false, "QR bot creation: the connect page the code holds"},

    {kWebhookListen, kWebhook, "listen", "", kListen, false,
     "address of the built-in WebHook receiver (empty: off)"},
    {kWebhookQueue, kWebhook, "queue", "10000", kPositive, false,
     "frames kept per bot for its relay client"},
    {kWebhookQueueBytes, kWebhook, "queue_bytes", "67108864", kPositive, false,
     "bytes kept per bot for its relay client"},
    {kWebhookDedupBytes, kWebhook, "dedup_bytes", "67108864", kPositive, false,
     "memory for the event ids seen lately, in bytes"},
    {kWebhookCert, kWebhook, "cert", "", kFile, false,
     "PEM certificate chain (with key: HTTPS and WSS)"},
    {kWebhookKey, kWebhook, "key", "", kFile, false, "PEM private key of cert"},

    {kBusAddress, kBus, "address", "", kRedisAddress, false,
     "the Redis bus (empty: none; --bus stands in for it)"},
    {kBusPassword, kBus, "password", "", kText, true,
     "Redis AUTH password, set by editing main/setting.ini"},
    {kBusMaxLength, kBus, "maxlen", "1000000", kPositive, false, "entries kept per stream (about)"},
    {kBusGroup, kBus, "group", "ruda", kText, false, "consumer group of the hosts"},
    {kBusClaimIdle, kBus, "claim_idle", "30", kPositive, false,
     "seconds before another host claims an entry left pending"},
    {kBusGlobalRate, kBus, "global_rate", "0", kWhole, false,
     "sends per second over every host (0: no shared limit)"},
    {kBusSendWait, kBus, "send_wait_ms", "5000", kWhole, false,
     "longest wait for a send token, in milliseconds"},

    {kSecretMask, kStore, "secret_mask", "0x5A", kByte, false,
     "the byte stored secrets are masked with (a change makes stored secrets unreadable)"},
    {kSecretKey, kStore, "secret_key", "ruda-store-v1", kText, false,
     "the text the stored secrets' tag is made from (a change makes stored secrets unreadable)"},

    {kJournalMessages, kService, "journal_messages", "关闭", kSwitch, false,
     "a service writes received message texts to its console, the journal (read at start)"},

    {kOneBotListen, kOneBot, "listen", "", kListen, false,
     "address of the OneBot v11 server: forward WebSocket and HTTP API (empty: off)"},
    {kOneBotAccessToken, kOneBot, "access_token", "", kText, true,
     "the token OneBot clients must present (empty: none asked), set by editing main/setting.ini"},
    {kOneBotReverse, kOneBot, "reverse", "", kWsAddressList, false,
     "OneBot reverse WebSocket addresses ruda connects to, separated by commas"},
    {kOneBotPost, kOneBot, "post", "", kHttpAddressList, false,
     "addresses OneBot events are posted to over HTTP, separated by commas"},
    {kOneBotSecret, kOneBot, "secret", "", kText, true,
     "key of the X-Signature (HMAC-SHA1) of posted events, set by editing main/setting.ini"},
    {kOneBotHeartbeat, kOneBot, "heartbeat", "5000", kPositive, false,
     "milliseconds between OneBot heartbeat events"},
    {kOneBotMessageFormat, kOneBot, "message_format", "string", kMessageFormat, false,
     "how OneBot events carry messages: string (CQ codes) or array (segments)"},
};

// Evaluated at compile time by the static_assert below: row i must carry the id whose value is i.
constexpr bool InIdOrder() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(InIdOrder(), "the rows follow SettingId");
// With InIdOrder this means each id from 0 to kOneBotMessageFormat has exactly one row, so
// indexing by any of them stays inside the array.
static_assert(std::size(kTable) == static_cast<std::size_t>(kOneBotMessageFormat) + 1,
              "a row per SettingId");

// A kind, the text describing what it accepts (for messages) and the validator SettingAccepts
// calls.
struct KindRule {
  SettingKind kind;
  std::string_view accepted;
  bool (*accepts)(std::string_view value);
};

// Accepts only a non-empty run of decimal digits that fits unsigned long long: "12a" leaves end
// short of the text and "99999999999999999999" fails with result_out_of_range.
bool WholeNumber(std::string_view text, unsigned long long* value) {
  // from_chars takes no sign for an unsigned type, so "+1" and "-1" fail here.
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && failure == std::errc() && end == text.data() + text.size();
}

// lowest is 1 for addresses and 0 for listen entries, so "0" passes Listen but not an address;
// 65536 fails both.
bool Port(std::string_view text, unsigned long long lowest) {
  unsigned long long port = 0;
  return WholeNumber(text, &port) && port >= lowest && port <= 65535;
}

// The bracketed form accepts hex digits, colons and dots without checking their structure; the
// plain form accepts name characters. No lookup is made here.
bool HostName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    for (char c : host) {
      if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
    }
    return true;
  }
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Letters of a name not yet in ASCII form (bytes ≥ 0x80) are left to the resolver.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; the port, when required or given, from lowest to 65535.
bool HostAndPort(std::string_view text, bool port_required, unsigned long long lowest_port) {
  // The last colon separates the port. For "[::1]" it lies before ']', so find(']') > colon and
  // there is no port; for "[::1]:80" the last colon follows ']', giving host "[::1]" and port
  // "80". front() is read only once a colon was found, so text is not empty there.
  std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.front() == '[' && text.find(']') > colon) {
    colon = std::string_view::npos;  // the colon is inside the brackets: no port
  }
  // An unbracketed "::1" finds a colon and fails, since ':' is not a name character in HostName.
  if (colon == std::string_view::npos) return !port_required && HostName(text);
  return HostName(text.substr(0, colon)) && Port(text.substr(colon + 1), lowest_port);
}

// Rejects control bytes (below 0x20) and DEL, which keeps a value on one line; bytes from 0x80
// pass, so UTF-8 text such as 开启 is allowed.
bool PrintableLine(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// SCHEME://[USER@]HOST[:PORT][/…] with one of the schemes, nothing blank in it; or empty.
bool Address(std::string_view text, std::initializer_list<std::string_view> schemes,
             bool user_allowed) {
  // Empty means unset and is valid for every address kind.
  if (text.empty()) return true;
  for (char c : text) {
    if (c == ' ') return false;
  }
  if (!PrintableLine(text)) return false;
  for (std::string_view scheme : schemes) {
    if (text.size() <= scheme.size() || !EqualsIgnoreCase(text.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view authority = text.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends the user part, so a user part holding '@' is dropped whole; kinds that
    // allow no user part fail on any '@' in the authority.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!user_allowed) return false;
      authority.remove_prefix(at + 1);
    }
    // A port is optional here but must be 1 to 65535 when given.
    return HostAndPort(authority, false, 1);
  }
  return false;
}

// Only the two exact switch words pass; case and surrounding blanks are not forgiven.
bool Switch(std::string_view value) { return value == kSwitchOn || value == kSwitchOff; }

// Looser than Whole: only the first character must be a digit and the rest printable, so "12x"
// passes here.
bool Count(std::string_view value) {
  return !value.empty() && value.front() >= '0' && value.front() <= '9' && PrintableLine(value);
}

bool Whole(std::string_view value) {
  unsigned long long number = 0;
  return WholeNumber(value, &number);
}

bool Positive(std::string_view value) {
  unsigned long long number = 0;
  return WholeNumber(value, &number) && number > 0;
}

// A single character from '0' to '3'; "03" and " 1" fail.
bool Scheme(std::string_view value) {
  return value.size() == 1 && value.front() >= '0' && value.front() <= '3';
}

bool Listen(std::string_view value) {
  if (value.empty()) return true;
  if (value.find(':') == std::string_view::npos) return Port(value, 0);
  return HostAndPort(value, true, 0);
}

bool HttpAddress(std::string_view value) { return Address(value, {"http://", "https://"}, true); }

bool RelayAddress(std::string_view value) { return Address(value, {"ws://", "wss://"}, true); }

// Redis addresses take no user part: any '@' in the authority fails Address.
bool RedisAddress(std::string_view value) {
  if (!Address(value, {"redis://"}, false)) return false;
  // The key prefix after the host: letters, digits, '_', '-' and '.'.
  const std::size_t slash = value.find('/', std::string_view("redis://").size());
  if (slash == std::string_view::npos) return true;
  for (char c : value.substr(slash + 1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Delegates to ParseByte; the parsed value is discarded, only its success counts.
bool Byte(std::string_view value) {
  std::uint8_t byte = 0;
  return ParseByte(value, &byte);
}

// The file must exist as a regular file at the moment of checking. The error_code overload keeps
// filesystem errors from throwing, and such an error counts as not a file.
bool File(std::string_view value) {
  if (value.empty()) return true;
  std::error_code error;
  return PrintableLine(value) && std::filesystem::is_regular_file(value, error);
}

bool Text(std::string_view value) { return PrintableLine(value); }

// Addresses separated by commas, blanks around each allowed; no item may be empty.
bool AddressList(std::string_view value, bool (*address)(std::string_view)) {
  // An empty list means none. An item left empty by blanks, a doubled comma or a trailing one, as
  // in "a," (whose second pass sees ""), makes the whole list fail.
  if (value.empty()) return true;
  while (true) {
    const std::size_t comma = value.find(',');
    // With no comma left, substr(0, npos) takes the rest as the last item.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty() || !address(item)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool WsAddressList(std::string_view value) { return AddressList(value, RelayAddress); }

bool HttpAddressList(std::string_view value) { return AddressList(value, HttpAddress); }

bool MessageFormat(std::string_view value) { return value == "string" || value == "array"; }

// One rule per kind; RuleOf searches linearly, so the order of rows here does not matter.
constexpr KindRule kRules[] = {
    {kSwitch, "开启 or 关闭", Switch},
    {kCount, "a number ≥ 0", Count},
    {kWhole, "a whole number ≥ 0", Whole},
    {kPositive, "a whole number > 0", Positive},
    {kSchemeIndex, "0, 1, 2 or 3", Scheme},
    {kListen, "HOST:PORT or PORT (empty: off)", Listen},
    {kHttpAddress, "an http(s) address, http://HOST[:PORT][/PATH] (empty: none)", HttpAddress},
    {kRelayAddress, "a ws(s) address, ws://HOST[:PORT][/PATH] (empty: none)", RelayAddress},
    {kRedisAddress, "redis://HOST[:PORT][/PREFIX] (empty: none)", RedisAddress},
    {kByte, "a number from 0 to 255, decimal or 0x and hexadecimal digits", Byte},
    {kFile, "the path of an existing file (empty: none)", File},
    {kText, "text on one line", Text},
    {kWsAddressList, "ws(s) addresses separated by commas (empty: none)", WsAddressList},
    {kHttpAddressList, "http(s) addresses separated by commas (empty: none)", HttpAddressList},
    {kMessageFormat, "string or array", MessageFormat},
};

const KindRule& RuleOf(SettingKind kind) {
  for (const KindRule& rule : kRules) {
    if (rule.kind == kind) return rule;
  }
  // A kind without a row falls back to the last rule, the message-format check.
  return kRules[std::size(kRules) - 1];
}

}  // namespace

// The whole table in id order; the span refers to the static array and stays valid for the
// program's life.
std::span<const SettingEntry> SettingTable() { return kTable; }

// Direct index with no search; valid for every declared id by the static_asserts above.
const SettingEntry& Setting(SettingId id) { return kTable[static_cast<std::size_t>(id)]; }

// Section and key are both compared without case, and the first matching row is returned; nullptr
// when none matches.
const SettingEntry* FindSetting(std::string_view section, std::string_view key) {
  for (const SettingEntry& entry : kTable) {
    if (EqualsIgnoreCase(entry.section, section) && EqualsIgnoreCase(entry.key, key)) return &entry;
  }
  return nullptr;
}

// Keys repeat across sections ("listen" is in both the WebHook and OneBot sections), so this
// returns the first row in table order, the earlier section's.
const SettingEntry* FindSettingInAnySection(std::string_view key) {
  for (const SettingEntry& entry : kTable) {
    if (EqualsIgnoreCase(entry.key, key)) return &entry;
  }
  return nullptr;
}

// True when at least one row belongs to the section, compared without case.
bool IsSettingSection(std::string_view section) {
  for (const SettingEntry& entry : kTable) {
    if (EqualsIgnoreCase(entry.section, section)) return true;
  }
  return false;
}

// Sections joined by ", " in table order. The comparison with the previous row is exact, and each
// section is listed once only because its rows are adjacent.
std::string SettingSectionList() {
  std::string list;
  std::string_view last;
  for (const SettingEntry& entry : kTable) {
    if (entry.section == last) continue;
    if (!list.empty()) list += ", ";
    list += entry.section;
    last = entry.section;
  }
  return list;
}

// Whether empty passes depends on the kind: addresses, files, listen and text accept it, while
// whole, positive, switch and scheme values reject it.
bool SettingAccepts(const SettingEntry& entry, std::string_view value) {
  return RuleOf(entry.kind).accepts(value);
}

// The description of acceptable values for a kind, meant for messages about a rejected value.
std::string_view AcceptedText(SettingKind kind) { return RuleOf(kind).accepted; }

}  // namespace ruda::support
