#pragma once

// Who may talk to the OneBot server, and on which path. A client presents the access token as
// "Authorization: Bearer TOKEN" (the "Token TOKEN" form older clients send is read too) or as the
// query parameter access_token; without a configured token everyone is let in. Pure functions,
// safe on any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruda::onebot {

enum class Access {
  kAllowed,
  kMissing,  // a token is configured and the client gave none: 401
  kWrong,    // the client gave another token: 403
};

// target is the request target ("/api?access_token=…"); authorization the header's value.
// Tokens are compared in constant time.
Access CheckAccess(std::string_view expected_token, std::string_view authorization,
                   std::string_view target);

// The forward WebSocket's three roles by path: "/" both, "/api" actions only, "/event" events
// only (a trailing "/" is allowed; the query is ignored).
enum class Role { kNone, kUniversal, kApi, kEvent };
Role RoleOf(std::string_view target);

// The parameters of target's query in order, percent-decoded ("+" is a blank); a text without "?"
// has none.
std::vector<std::pair<std::string, std::string>> QueryParameters(std::string_view target);
// The value of the first parameter called name; "" when absent.
std::string QueryParameter(std::string_view target, std::string_view name);

}  // namespace ruda::onebot
