/*
 * Tests ParseActionFrame and ResponseJson. ParseActionFrame turns an action request's JSON text
 * into an ActionCall or fills an error, and ResponseJson builds the answer frame from a result and
 * the caller's echo. The echo travels as raw JSON text, so a string echo keeps its quotes and
 * other values are copied as written.
 */
#include "onebot/action_frame.h"

#include <gtest/gtest.h>

namespace ruda::onebot {
namespace {

TEST(ActionFrame, RequestsAndTheirFaults) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view action, params, echo;
  };
  // Missing or null params become an empty object. A frame fails if it is not an object, if params
  // is not an object, or if the action is missing, not a string or empty.
  const Case cases[] = {
      {R"({"action":"send_msg","params":{"user_id":1,"message":"hi"},"echo":"a"})", true,
       "send_msg", R"({"user_id":1,"message":"hi"})", R"("a")"},
      {R"({"action":"get_status"})", true, "get_status", "{}", ""},
      {R"({"action":"get_status","params":null,"echo":{"k":[1]}})", true, "get_status", "{}",
       R"({"k":[1]})"},
      // Faults keep the echo when it is there, so the answer can carry it.
      {R"({"action":"x","params":[1],"echo":7})", false, "", "", "7"},
      {R"({"params":{},"echo":7})", false, "", "", "7"},
      {R"({"action":5})", false, "", "", ""},
      {R"({"action":""})", false, "", "", ""},
      {R"([1,2])", false, "", "", ""},
      {R"("text")", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string error, echo;
    const std::optional<ActionCall> call = ParseActionFrame(c.text, error, echo);
    ASSERT_EQ(call.has_value(), c.ok) << c.text;
    EXPECT_EQ(echo, c.echo) << c.text;
    if (call) {
      EXPECT_EQ(call->action, c.action);
      EXPECT_EQ(call->params.Serialize(), c.params);
      EXPECT_EQ(call->echo, c.echo);
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(ActionFrame, Responses) {
  // Retcode 0 gives status ok, 1 gives async and 1404 gives failed. Empty data is written as null,
  // and message and echo appear only when they are not empty.
  EXPECT_EQ(ResponseJson({.retcode = 0, .data = R"({"a":1})", .message = ""}, R"("e")"),
            R"({"status":"ok","retcode":0,"data":{"a":1},"echo":"e"})");
  EXPECT_EQ(ResponseJson({.retcode = 1, .data = "", .message = ""}, ""),
            R"({"status":"async","retcode":1,"data":null})");
  EXPECT_EQ(ResponseJson({.retcode = 1404, .message = "unknown \"x\""}, "3"),
            R"({"status":"failed","retcode":1404,"data":null,"message":"unknown \"x\"","echo":3})");
}

}  // namespace
}  // namespace ruda::onebot
