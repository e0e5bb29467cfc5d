/*
 * Tests OpenApiRequest against a local FakePlatform. Each test sets a canned Reply for a method
 * and path, then calls OpenApiRequest with credentials, a URL, a method number and a body. It then
 * checks the returned text and the requests the fake recorded. As used here, method number 0 sends
 * GET, 1 sends POST and 5 sends DELETE. Refused credentials, an unreachable host and an unverified
 * certificate all come back as an empty string.
 */
#include "net/openapi_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace ruda::net {
namespace {

using fake::FakePlatform;
using fake::RecordedRequest;
using fake::Reply;

class OpenApiRequestTest : public ::testing::Test {
 protected:
  OpenApiRequestTest() {
    // This default reply serves the POST tests; tests that use other routes register their own
    // replies.
    fake_.SetReply("POST", "/v2/groups/G1/messages", Reply{200, R"({"id":"m1"})", {}});
  }

  // base_url ends in a slash, since the recorded target starts with "/v2", so the path is appended
  // without a leading one.
  std::string MessagesUrl() const { return fake_.base_url() + "v2/groups/G1/messages"; }

  FakePlatform fake_;
  const OpenApiCredentials credentials_{"102000001", "tok-secret"};
};

TEST_F(OpenApiRequestTest, PostCarriesExactlyTheAuthorisedDefaultHeaders) {
  // The body holds multi-byte UTF-8 so the check below shows the body is sent byte for byte.
  const std::string body = "{\"content\":\"\xF0\x9F\x98\x80 hi\",\"msg_type\":0}";
  EXPECT_EQ(OpenApiRequest(credentials_, MessagesUrl(), 1, body), R"({"id":"m1"})");

  const std::vector<RecordedRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests.front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, body);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "QQBot tok-secret"},
      {"X-Union-Appid", "102000001"},
      {"Content-Type", "application/json"},
      {"Accept", "*/*"},
      {"Referer", MessagesUrl()},
      {"Accept-Language", "zh-cn"},
      {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
  };
  // Host and Content-Length are written by the transport, so only the remaining headers are
  // compared, in order and by exact value, against the expected list.
  std::vector<std::pair<std::string, std::string>> ours;  // without transport lines
  for (const auto& header : sent.headers) {
    if (header.first != "Host" && header.first != "Content-Length") ours.push_back(header);
  }
  EXPECT_EQ(ours, expected);
}

TEST_F(OpenApiRequestTest, CallersHeaderLinesReplaceTheDefaultType) {
  fake_.SetReply("GET", "/users/@me/guilds", Reply{200, "[]", {}});
  // Extra header lines are CRLF-separated. A lowercase "content-type" still replaces the default
  // Content-Type, so header names match without regard to case, and Authorization stays in place.
  EXPECT_EQ(OpenApiRequest(credentials_, fake_.base_url() + "users/@me/guilds", 0, "",
                           "content-type:text/plain\r\nX-Extra: 1"),
            "[]");
  const RecordedRequest sent = fake_.Requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.Header("Content-Type"), "text/plain");
  EXPECT_EQ(sent.Header("X-Extra"), "1");
  EXPECT_EQ(sent.Header("Authorization"), "QQBot tok-secret");
}

TEST_F(OpenApiRequestTest, ErrorBodiesAreReturnedAsTheyCame) {
  fake_.SetReply("DELETE", "/v2/groups/G1/messages/m1",
                 Reply{401, R"({"message":"token not exist or expire","code":11244})", {}});
  // A 401 still yields its body rather than empty text, so callers can read the platform's error
  // code and message.
  EXPECT_EQ(OpenApiRequest(credentials_, MessagesUrl() + "/m1", 5, ""),
            R"({"message":"token not exist or expire","code":11244})");
}

TEST_F(OpenApiRequestTest, CredentialsWithLineBreaksSendNothing) {
  // A CR or LF in either the token or the app id would break a header value into further lines.
  // Such credentials return empty text before any connection is made, so the fake records nothing.
  for (const OpenApiCredentials& bad :
       {OpenApiCredentials{"1", "tok\r\nX-Evil: 1"}, OpenApiCredentials{"1\nX-Evil: 1", "tok"}}) {
    EXPECT_EQ(OpenApiRequest(bad, MessagesUrl(), 1, "{}"), "");
  }
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(OpenApiRequestTls, HttpsWithTheExtraBundle) {
  FakePlatform fake(fake::FakePlatformOptions{.tls = true});
  fake.SetReply("POST", "/v2/users/U1/messages", Reply{200, R"({"id":"m2"})", {}});
  const std::string url = fake.base_url() + "v2/users/U1/messages";
  const OpenApiCredentials credentials{"1", "t"};
  // The fake's certificate verifies only when its CA file is passed as the extra bundle; the same
  // call without it fails and returns empty text.
  EXPECT_EQ(
      OpenApiRequest(credentials, url, 1, "{}", "Content-Type:application/json", fake.ca_file()),
      R"({"id":"m2"})");
  EXPECT_EQ(OpenApiRequest(credentials, url, 1, "{}"), "");
}

TEST(OpenApiRequestFailure, UnreachablePlatformGivesEmptyText) {
  std::string url;
  {
    // The fake is destroyed when this scope ends, so the address stays known but nothing listens
    // there any more.
    FakePlatform closed;
    url = closed.base_url() + "v2/groups/G1/messages";
  }
  EXPECT_EQ(OpenApiRequest({"1", "t"}, url, 1, "{}"), "");
}

}  // namespace
}  // namespace ruda::net
