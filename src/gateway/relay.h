#pragma once

// WebHook relays: the platform calls a relay server over HTTP and the relay forwards the events to
// us over a WebSocket in the gateway's frame format. Which relay an account talks to is the relay
// scheme of the settings, read at every login.
//
// Pure functions of the settings; any thread; nothing throws.

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace ruda::support {
class Settings;
}

namespace ruda::gateway {

// The custom relay when "webhook" is empty.
inline constexpr std::string_view kDefaultCustomRelay = "ws://127.0.0.1:8000/ws/";

enum class RelayScheme : int { kCustom = 0, kOfficial = 1, kCloud1 = 2, kCloud2 = 3 };

// The stored scheme: a number that is missing or not a number reads as 0 (custom); 3 and every
// other value (negative ones included) select the second cloud relay.
RelayScheme CurrentRelayScheme(const support::Settings& settings);

// The relay address of the current scheme, to which an account's client secret is appended: the
// custom address ("webhook", the default address when it is empty) or relay_official,
// relay_cloud1, relay_cloud2 of section "endpoints" ("" when that one is not configured).
std::string RelayAddress(const support::Settings& settings);

// The combo texts of the four schemes, in scheme order.
std::array<std::string, 4> RelaySchemeNames(const support::Settings& settings);

// What a failed relay connection does: with no custom address stored the operator is told
// ("与WebHook服务器通讯失败", title "登录失败"); with one, the main/ folder is opened for the
// operator instead (headless front ends write a log line).
struct RelayFailureActions {
  std::function<void(std::string_view text, std::string_view title)> inform_error;
  std::function<void()> open_main_folder;
};
void ApplyRelayFailureRule(const support::Settings& settings, const RelayFailureActions& actions);

inline constexpr std::string_view kRelayFailedText = "与WebHook服务器通讯失败";
inline constexpr std::string_view kLoginFailedTitle = "登录失败";

}  // namespace ruda::gateway
