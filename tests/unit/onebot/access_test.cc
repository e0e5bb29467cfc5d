/*
 * Table tests for request access and routing. CheckAccess compares an expected token with the
 * Authorization header, or failing that with the access_token query parameter. RoleOf maps a
 * request target to a role, and QueryParameter extracts and percent-decodes one query value.
 */
#include "onebot/access.h"

#include <gtest/gtest.h>

namespace ruda::onebot {
namespace {

TEST(Access, TokenFromTheHeaderOrTheQuery) {
  struct Case {
    std::string_view expected, authorization, target;
    Access access;
  };
  // An empty expected token allows every request. The scheme word before the header token is not
  // checked, but the token must match exactly, and a trailing space makes it wrong. A query token
  // is percent-decoded, then compared case-sensitively.
  const Case cases[] = {
      {"", "", "/", Access::kAllowed},
      {"", "Bearer anything", "/?access_token=x", Access::kAllowed},
      {"s3cret", "Bearer s3cret", "/", Access::kAllowed},
      {"s3cret", "bearer s3cret", "/api", Access::kAllowed},
      {"s3cret", "Token s3cret", "/", Access::kAllowed},
      {"s3cret", "", "/event?access_token=s3cret", Access::kAllowed},
      {"a b&c", "", "/?x=1&access_token=a%20b%26c", Access::kAllowed},
      {"s3cret", "", "/", Access::kMissing},
      {"s3cret", "", "/?access_token=", Access::kMissing},
      {"s3cret", "Bearer s3cre", "/", Access::kWrong},
      {"s3cret", "Bearer s3cret ", "/", Access::kWrong},
      {"s3cret", "Bearer ", "/", Access::kWrong},
      {"s3cret", "", "/?access_token=S3CRET", Access::kWrong},
      // A header decides even when the query holds the right token.
      {"s3cret", "Bearer wrong", "/?access_token=s3cret", Access::kWrong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAccess(c.expected, c.authorization, c.target), c.access)
        << c.authorization << " " << c.target;
  }
}

TEST(Access, RolesByPath) {
  struct Case {
    std::string_view target;
    Role role;
  };
  // Only "/", "/api" with or without a trailing slash, and "/event" are routed, with the query
  // ignored. Deeper or merely similar paths get kNone.
  const Case cases[] = {
      {"/", Role::kUniversal},      {"/?access_token=x", Role::kUniversal},
      {"/api", Role::kApi},         {"/api/", Role::kApi},
      {"/event?a=b", Role::kEvent}, {"/events", Role::kNone},
      {"/api/x", Role::kNone},      {"/ws", Role::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(RoleOf(c.target), c.role) << c.target;
  // %41 decodes to A, while the truncated escape %4 is kept as written. A key without "=" and a
  // target without a query both give empty text.
  EXPECT_EQ(QueryParameter("/?a=1&b=%41%4", "b"), "A%4");
  EXPECT_EQ(QueryParameter("/?a", "a"), "");
  EXPECT_EQ(QueryParameter("/", "a"), "");
}

}  // namespace
}  // namespace ruda::onebot
