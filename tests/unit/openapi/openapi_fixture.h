#pragma once

// One bot, a run log that keeps its lines, and settings pointing the OpenAPI at a fake platform
// on 127.0.0.1: what every OpenAPI unit test runs against.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "accounts/bot_table.h"
#include "fake_platform.h"
#include "log/run_log.h"
#include "openapi/convention.h"
#include "support/settings.h"
#include "temp_dir.h"
#include "test_support.h"

namespace ruda::openapi::testing {

// One command of a family's table of cases and the request it must make.
struct BodyCase {
  const char* name;
  int number;
  std::vector<std::string> arguments;
  std::string method;
  std::string target;
  std::string body;  // a "msg_seq" value written as "SEQ"
};

class OpenApiFixture : public ::testing::Test {
 protected:
  // Runs each case through run (a family's entry) and checks the one request it made: method,
  // target, body byte for byte; sends return the new message's id, the rest an empty text.
  template <typename Run>
  void ExpectRequests(const std::vector<BodyCase>& cases, Run run) {
    for (const BodyCase& c : cases) {
      SCOPED_TRACE(c.name);
      platform_.ClearRequests();
      const std::string result = run(services_, Context(), c.number, c.arguments);
      const std::vector<fake::RecordedRequest> requests = platform_.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, c.method);
      EXPECT_EQ(requests[0].target, c.target);
      EXPECT_EQ(WithoutSequence(requests[0].body), c.body);
      EXPECT_EQ(result.empty(), c.method != "POST") << result;
    }
  }

  OpenApiFixture()
      : settings_((std::filesystem::create_directories(dir_.path() / "main"),
                   dir_.path() / "main" / "setting.ini")),
        run_log_(dir_.path(), settings_),
        bot_(std::make_shared<accounts::BotRecord>("1020", "secret", 0, 0)) {
    settings_.Set("openapi", platform_.base_url(), support::kEndpointSection);
    run_log_.SetView(&view_);
    bot_->SetText(accounts::BotText::kToken, "TOKEN-XYZ");
  }
  ~OpenApiFixture() override { run_log_.SetView(nullptr); }

  CallContext Context() const { return {"回声", bot_}; }
  // The latest request the platform saw (an empty one when there is none).
  fake::RecordedRequest LastRequest() const {
    const std::vector<fake::RecordedRequest> requests = platform_.Requests();
    return requests.empty() ? fake::RecordedRequest{} : requests.back();
  }
  // The body with the value of "msg_seq" (a decimal text) written as "SEQ", so that bodies can
  // be compared whole.
  static std::string WithoutSequence(const std::string& body) {
    static const std::regex kSequence(R"("msg_seq":"[0-9]+")");
    return std::regex_replace(body, kSequence, R"("msg_seq":"SEQ")");
  }

  fake::FakePlatform platform_;
  test_support::TempDir dir_;
  support::Settings settings_;
  log::RunLog run_log_;
  test_support::CapturingView view_;
  accounts::BotPtr bot_;
  Services services_{settings_, run_log_};
};

// An argument list as the dispatcher hands it over: the plug-in and bot reference, then the
// rest.
inline std::vector<std::string> Args(std::initializer_list<std::string> rest) {
  std::vector<std::string> arguments{"0_1"};
  arguments.insert(arguments.end(), rest);
  return arguments;
}

// The 27 markdown arguments after a target: content, template id, custom template id, the ten
// pairs (given as up to 20 texts, the rest empty), msg id, keyboard JSON, event id, keyboard id.
inline std::vector<std::string> Markdown(std::string target, std::string content,
                                         std::string template_id, std::string custom,
                                         std::vector<std::string> pairs, std::string msg_id,
                                         std::string keyboard_json, std::string event_id,
                                         std::string keyboard_id) {
  std::vector<std::string> arguments{"0_1", target, content, template_id, custom};
  pairs.resize(20);
  arguments.insert(arguments.end(), pairs.begin(), pairs.end());
  for (std::string* text : {&msg_id, &keyboard_json, &event_id, &keyboard_id}) {
    arguments.push_back(*text);
  }
  return arguments;
}

}  // namespace ruda::openapi::testing
