#pragma once

// Every key of main/setting.ini, as one table: its section, its key, its default, the kind of value
// it takes (which decides its validator and what a refusal says is accepted) and a line saying what
// it is for. Code names a key by its SettingId; the key's text is written in the table only, so a
// key is spelt once. The table is constant: any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ruda::support {

inline constexpr std::string_view kSettingSection = "setting";
inline constexpr std::string_view kEndpointSection = "endpoints";
inline constexpr std::string_view kWebhookSection = "webhook";
inline constexpr std::string_view kBusSection = "bus";
inline constexpr std::string_view kStoreSection = "store";
inline constexpr std::string_view kServiceSection = "service";
inline constexpr std::string_view kOneBotSection = "onebot";

// The two values of a switch; a reader that asks "is it on" compares with kSwitchOn exactly.
inline constexpr std::string_view kSwitchOn = "开启";
inline constexpr std::string_view kSwitchOff = "关闭";

enum class SettingId {
  // section "setting": the operator's switches and the relay choice
  kAutoLogin,
  kRelogin,
  kReloadProtection,
  kLogCleanup,
  kCustomRelay,
  kRelayScheme,
  kPluginWorkerShare,
  kPluginStuckSeconds,
  kPluginMemoryMb,
  kPluginRestartWindow,
  // section "endpoints": addresses of outside services
  kOpenApi,
  kToken,
  kAvatar,
  kNickname,
  kImageHost,
  kNotice,
  kVersion,
  kSite,
  kRelayOfficial,
  kRelayCloud1,
  kRelayCloud2,
  kRelayCloud1Name,
  kRelayCloud2Name,
  kCaFile,
  kQrCreate,
  kQrPoll,
  kQrPage,
  // section "webhook": the built-in WebHook receiver
  kWebhookListen,
  kWebhookQueue,
  kWebhookQueueBytes,
  kWebhookDedupBytes,
  kWebhookCert,
  kWebhookKey,
  // section "bus": the Redis bus
  kBusAddress,
  kBusPassword,
  kBusMaxLength,
  kBusGroup,
  kBusClaimIdle,
  kBusGlobalRate,
  kBusSendWait,
  // section "store": the account store's secret codec
  kSecretMask,
  kSecretKey,
  // section "service": the system service (ruda --service)
  kJournalMessages,
  // section "onebot": the OneBot v11 bridge
  kOneBotListen,
  kOneBotAccessToken,
  kOneBotReverse,
  kOneBotPost,
  kOneBotSecret,
  kOneBotHeartbeat,
  kOneBotMessageFormat,
};

// What a key accepts. Each kind is one validator and one text saying what it accepts.
enum class SettingKind {
  kSwitch,           // 开启 or 关闭
  kCount,            // starts with a decimal number ≥ 0; its leading digits are what is read
  kWhole,            // a whole decimal number ≥ 0
  kPositive,         // a whole decimal number > 0
  kSchemeIndex,      // 0, 1, 2 or 3
  kListen,           // HOST:PORT or PORT; empty for off
  kHttpAddress,      // http:// or https:// and a host; empty for none
  kRelayAddress,     // ws:// or wss:// and a host; empty for none
  kRedisAddress,     // redis://HOST[:PORT][/PREFIX]; empty for none
  kByte,             // 0 to 255, decimal or 0x and hexadecimal digits
  kFile,             // the path of an existing file; empty for none
  kText,             // any text on one line
  kWsAddressList,    // ws:// or wss:// addresses separated by commas; empty for none
  kHttpAddressList,  // http:// or https:// addresses separated by commas; empty for none
  kMessageFormat,    // string or array
};

struct SettingEntry {
  SettingId id;
  std::string_view section;
  std::string_view key;
  std::string_view default_value;
  SettingKind kind;
  // Never shown or taken from a command line (a command line shows in the process list); it is
  // set by editing the file.
  bool secret;
  std::string_view description;
};

// The whole table, in SettingId order.
std::span<const SettingEntry> SettingTable();
// The entry of a key.
const SettingEntry& Setting(SettingId id);
// The entry of section/key (names compared without regard to ASCII case); null for an unknown one.
const SettingEntry* FindSetting(std::string_view section, std::string_view key);
// The first entry of that key in any section (names compared without regard to ASCII case); null
// when no section has it. For saying where a key given with the wrong section lives.
const SettingEntry* FindSettingInAnySection(std::string_view key);
// True when a section of that name holds table entries.
bool IsSettingSection(std::string_view section);
// The sections of the table in table order ("setting, endpoints, …"), for messages.
std::string SettingSectionList();

// True when the entry accepts value.
bool SettingAccepts(const SettingEntry& entry, std::string_view value);
// What a kind accepts, for a refusal ("a number ≥ 0", "开启 or 关闭").
std::string_view AcceptedText(SettingKind kind);

}  // namespace ruda::support
