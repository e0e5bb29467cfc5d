/*
 * Decides access and role for requests to the OneBot server from the Authorization value and the
 * request target. CheckAccess tries the header first and otherwise the access_token query
 * parameter, which comes from QueryParameters' percent-decoded list. Both paths end in SameToken's
 * constant-time comparison, and RoleOf looks only at the path before any query or fragment.
 */
#include "onebot/access.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>
#include <vector>

namespace ruda::onebot {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as it stands. So
    // "a%2Bb" gives "a+b", "%zz" stays "%zz", and a bare "+" becomes a blank.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool SameToken(std::string_view given, std::string_view expected) {
  // CRYPTO_memcmp needs two ranges of the same length, so the lengths are compared first and a
  // mismatch returns at once.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The token of an Authorization value: after "Bearer " or "Token " (any case), else the whole
// value.
std::string_view TokenOf(std::string_view authorization) {
  for (std::string_view scheme : {"bearer ", "token "}) {
    if (authorization.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = authorization[i];
      // Only the given value's ASCII capitals are lowered, since the literals are already
      // lowercase, so "BEARER abc" yields "abc".
      same = same && (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == scheme[i];
    }
    if (same) return authorization.substr(scheme.size());
  }
  return authorization;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QueryParameters(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    // Empty pieces, as in "a=1&&b=2" or after a trailing '&', add nothing; a piece without '='
    // gets an empty value.
    if (!pair.empty()) {
      out.emplace_back(PercentDecoded(pair.substr(0, equals)),
                       equals == std::string_view::npos ? std::string()
                                                        : PercentDecoded(pair.substr(equals + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string QueryParameter(std::string_view target, std::string_view name) {
  for (auto& [key, value] : QueryParameters(target)) {
    if (key == name) return std::move(value);
  }
  return {};
}

Access CheckAccess(std::string_view expected_token, std::string_view authorization,
                   std::string_view target) {
  if (expected_token.empty()) return Access::kAllowed;
  // A header that is present decides alone, even when it holds a wrong token; the query parameter
  // is read only when there is no header.
  if (!authorization.empty()) {
    return SameToken(TokenOf(authorization), expected_token) ? Access::kAllowed : Access::kWrong;
  }
  const std::string query_token = QueryParameter(target, "access_token");
  // An access_token that is absent or empty counts as missing (401), not as wrong.
  if (query_token.empty()) return Access::kMissing;
  return SameToken(query_token, expected_token) ? Access::kAllowed : Access::kWrong;
}

Role RoleOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  // One trailing slash is dropped, and never from "/" itself, so "/api/" is kApi while "/api//" is
  // kNone.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return Role::kUniversal;
  if (path == "/api") return Role::kApi;
  if (path == "/event") return Role::kEvent;
  return Role::kNone;
}

}  // namespace ruda::onebot
