// The account and plug-in actions on the files of a run directory (the running host's side is
// exercised by host_test and the integration tests through the control socket).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "fake_platform.h"
#include "shell/account_actions.h"
#include "shell/plugin_actions.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#include "temp_dir.h"

namespace ruda::shell {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temp run directory with a "main" subdirectory and settings whose endpoint
// section points the token and openapi URLs at the fake platform. The fake knows exactly one app,
// "1001", with the secret "secret".
class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() {
    fs::create_directories(dir_ / "main");
    support::Settings settings(RunPaths(dir_).settings);
    settings.Set("token", platform_.token_url(), support::kEndpointSection);
    settings.Set("openapi", platform_.base_url(), support::kEndpointSection);
    platform_.AddApp("1001", "secret");
  }

  fake::FakePlatform platform_;
  test_support::TempDir temp_{"actions_"};
  // Initialized from temp_, so dir_ must stay declared after temp_.
  fs::path dir_ = temp_.path();
};

TEST_F(ActionsTest, AddRefusalsCarryTheirKindTextAndTitle) {
  struct Case {
    const char* name;
    accounts::NewAccount account;
    FailureKind kind;
    std::string_view text;
    std::string_view title;
    // When reason is not empty, the expected text is the case's text, then "\r\n", then the
    // reason.
    std::string_view reason = {};  // said below the text
  };
  // "no type" and "empty secret" are refused as kInvalid with the hint title. Only "wrong secret"
  // reaches the fake platform, which refuses it and supplies the reason line.
  const Case cases[] = {
      {"no type",
       {"1001", "secret", -1, 0},
       FailureKind::kInvalid,
       accounts::kChooseTypeText,
       accounts::kHintTitle},
      {"empty secret",
       {"1001", "", 1, 0},
       FailureKind::kInvalid,
       accounts::kIncompleteText,
       accounts::kHintTitle},
      {"wrong secret",
       {"1001", "nope", 1, 0},
       FailureKind::kRefused,
       accounts::kLoginFailedText,
       accounts::kLoginFailedTitle,
       "原因：获取AccessToken失败：invalid appid or secret (code 100016)"},
  };
  AccountActions actions(dir_);
  for (const Case& c : cases) {
    const ActionResult result = actions.Add(c.account, AddSource::kCommand);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    const std::string expected =
        c.reason.empty() ? std::string(c.text) : std::string(c.text) + "\r\n" + std::string(c.reason);
    EXPECT_EQ(result.text, expected) << c.name;
    EXPECT_EQ(result.title, c.title) << c.name;
  }
  // None of the refused adds stored anything.
  EXPECT_TRUE(actions.List().empty());

  ASSERT_TRUE(actions.Add({"1001", "secret", 1, 0}, AddSource::kCommand).ok());
  // A second add of the same appid gives kExists with kExistsText.
  const ActionResult again = actions.Add({"1001", "secret", 1, 0}, AddSource::kCommand);
  EXPECT_EQ(again.kind, FailureKind::kExists);
  EXPECT_EQ(again.text, accounts::kExistsText);
}

TEST_F(ActionsTest, OnTheFilesAccountsAreListedOfflineAndRemovedFromTheStore) {
  {
    // The block ends this AccountActions, so the next one reads only what was written to the
    // store.
    AccountActions actions(dir_);
    ASSERT_TRUE(actions.Add({"1001", "secret", 1, 0}, AddSource::kCommand).ok());
  }
  AccountActions actions(dir_);  // a later command reads the store again
  const std::vector<AccountRow> rows = actions.List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].appid, "1001");
  EXPECT_EQ(rows[0].bot_number, 1);
  // No host runs in this test, so the account is listed as offline, and Login and TakeOffline both
  // give kNoHost.
  EXPECT_FALSE(rows[0].online);

  EXPECT_EQ(actions.Login("1001").kind, FailureKind::kNoHost);
  EXPECT_EQ(actions.TakeOffline("1001").kind, FailureKind::kNoHost);
  const ActionResult unknown = actions.Remove("999");
  EXPECT_EQ(unknown.kind, FailureKind::kNotFound);
  EXPECT_EQ(unknown.text, kNoAccountText);
  ASSERT_TRUE(actions.Remove("1001").ok());
  EXPECT_TRUE(actions.List().empty());
  // A fresh AccountActions also lists nothing, so the removal reached the store file.
  EXPECT_TRUE(AccountActions(dir_).List().empty());
}

TEST_F(ActionsTest, AStoreThatIsNoAccountStoreFailsEveryAction) {
  { std::ofstream(RunPaths(dir_).user_store) << "not json"; }
  AccountActions actions(dir_);
  const ActionResult readable = actions.Readable();
  EXPECT_EQ(readable.kind, FailureKind::kIo);
  EXPECT_NE(readable.text.find("user.json"), std::string::npos) << readable.text;
  // Add and Remove fail with the same text that Readable returns, which names user.json.
  EXPECT_EQ(actions.Add({"1001", "secret", 1, 0}, AddSource::kCommand).text, readable.text);
  EXPECT_EQ(actions.Remove("1001").text, readable.text);
}

// What the command line gives a plug-in command: what it was told, in order.
struct Told {
  std::vector<std::string> lines;
  // Inform texts are kept as they are; echo lines are kept as event, a tab, then content, in the
  // order received.
  plugins::CommandCaller Caller() {
    plugins::CommandCaller caller;
    caller.operator_port.inform = [this](std::string_view text, std::string_view,
                                         plugins::Severity) { lines.emplace_back(text); };
    caller.echo = [this](std::string_view event, std::string_view content) {
      lines.push_back(std::string(event) + "\t" + std::string(content));
    };
    return caller;
  }
};

TEST_F(ActionsTest, UnloadNeedsAnAnswerAndUnknownPluginsAreNamed) {
  fs::create_directories(dir_ / "plugin");
  // echo.so is copied from the build tree's sdk directory into the run directory's plugin folder.
  fs::copy_file(fs::path(RUDA_BINARY_DIR) / "sdk" / "echo.so", dir_ / "plugin" / "echo.so");
  Told told;
  const plugins::CommandCaller caller = told.Caller();
  {
    PluginActions actions(dir_, FilePluginOptions{});
    ASSERT_TRUE(actions.Add(dir_ / "plugin" / "echo.so", &caller).ok());
    const ActionResult twice = actions.Add(dir_ / "plugin" / "echo.so", &caller);
    EXPECT_EQ(twice.kind, FailureKind::kRefused);
    EXPECT_EQ(twice.text, "插件已存在，请勿重复添加！");
    ASSERT_FALSE(told.lines.empty());
    // The refusal text is both told to the caller and returned in the result.
    EXPECT_EQ(told.lines.back(), twice.text);  // told as it came, and kept for the result
  }
  PluginActions actions(dir_, FilePluginOptions{"echo", {}, {}, {}});
  const ActionResult unknown = actions.Enable(PluginRef::Named("nobody"), &caller);
  EXPECT_EQ(unknown.kind, FailureKind::kNotFound);
  EXPECT_EQ(unknown.text, "插件不存在：nobody");

  // Without the confirmation flag, Unload gives kNeedsConfirm and changes nothing: the plug-in
  // stays listed and its file stays.
  const ActionResult unanswered = actions.Unload(PluginRef::Named("echo"), false, &caller);
  EXPECT_EQ(unanswered.kind, FailureKind::kNeedsConfirm);
  EXPECT_EQ(unanswered.text, kConfirmWithYesText);
  ASSERT_EQ(actions.List().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "plugin" / "echo.so"));

  ASSERT_TRUE(actions.Unload(PluginRef::Named("echo"), true, &caller).ok());
  EXPECT_TRUE(actions.List().empty());
  // With the flag set, the plug-in leaves the list, its file is deleted, and the last echo
  // announces the unload.
  EXPECT_FALSE(fs::exists(dir_ / "plugin" / "echo.so"));
  EXPECT_EQ(told.lines.back(), "框架\t[ echo ] 已卸载");
}

}  // namespace
}  // namespace ruda::shell
