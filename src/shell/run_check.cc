/*
 * Checks a run directory's setting, account and plug-in files without changing them, and collects
 * each problem found as a record with its file, subject, problem and suggested fix.
 * CheckRunDirectory runs the three checks in that order and shares one Settings between them,
 * because the account check decodes secrets with a codec built from those settings. Each check
 * first rejects a file that exists but cannot be read and then stops. ProblemLine turns a record
 * into one line of text.
 */
#include "shell/run_check.h"

#include <map>
#include <optional>
#include <system_error>

#include "accounts/account_store.h"
#include "accounts/bot_types.h"
#include "accounts/secret_codec.h"
#include "plugins/lifecycle.h"
#include "plugins/module_file.h"
#include "plugins/plugin_ini.h"
#include "shell/run_directory.h"
#include "shell/setting_actions.h"
#include "support/files.h"
#include "support/ini.h"
#include "support/settings.h"

namespace ruda::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingFile = "main/setting.ini";
constexpr std::string_view kUserFile = "main/user.json";
constexpr std::string_view kPluginFile = "main/plugin.ini";

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A file that is there but cannot be read would read as empty everywhere else.
bool Unreadable(const fs::path& file, std::string_view name, std::vector<RunProblem>& problems) {
  std::error_code error;
  // A missing file, or one whose existence check fails, is not reported here. Each check then goes
  // on to read it as absent.
  if (!fs::exists(file, error) || support::ReadFileBytes(file)) return false;
  problems.push_back(
      {std::string(name), "", "cannot be read", "give the user that runs ruda read access to it"});
  return true;
}

void CheckSettings(const RunPaths& paths, const support::Settings& settings,
                   std::vector<RunProblem>& problems) {
  if (Unreadable(paths.settings, kSettingFile, problems)) return;
  // A failed check of the whole file is reported once, without a subject, in place of per-setting
  // problems.
  const auto checked = SettingActions(settings).Check();
  if (!checked.result) {
    problems.push_back({std::string(kSettingFile), "", checked.result.text, "repair the file"});
    return;
  }
  for (const SettingProblem& found : checked.value) {
    problems.push_back(
        {std::string(kSettingFile), ProblemSubject(found), found.problem, found.fix});
  }
}

void CheckAccounts(const RunPaths& paths, const support::Settings& settings,
                   std::vector<RunProblem>& problems) {
  if (Unreadable(paths.user_store, kUserFile, problems)) return;
  accounts::AccountStore store(paths.user_store, accounts::SecretCodec::FromSettings(settings));
  const auto stored = store.Read();
  if (!stored) {
    problems.push_back({std::string(kUserFile), "",
                        "is not an account store (expected {\"List\":[...]})",
                        "repair it, or move it away and add the accounts again"});
    return;
  }
  // The count per AppID reports a duplicate only when it is seen the second time, so three copies
  // give a single problem.
  std::map<std::string, int> seen;
  int number = 0;
  for (const accounts::StoredAccount& account : *stored) {
    ++number;
    // Numbering counts every stored account from 1, including those without an AppID. The third
    // entry with no AppID reads "account 3".
    const std::string subject =
        account.appid.empty() ? "account " + std::to_string(number) : "AppID " + account.appid;
    const std::string again = "ruda account remove " + account.appid +
                              ", then ruda account add --appid " + account.appid + " --secret -";
    if (account.appid.empty()) {
      problems.push_back({std::string(kUserFile), subject, "has no AppID",
                          "remove it from the file and add the account again"});
      // Without an AppID, the remaining checks and the suggested commands would have nothing to
      // name.
      continue;
    }
    if (++seen[account.appid] == 2) {
      problems.push_back({std::string(kUserFile), subject, "is stored twice",
                          "ruda account remove " + account.appid + " removes the first one"});
    }
    // An empty secret is taken to mean that decoding failed. One account can collect several
    // problems, because the following checks do not stop the loop.
    if (account.secret.empty()) {
      problems.push_back({std::string(kUserFile), subject,
                          "its secret does not decode (the file was edited, or comes from "
                          "another installation)",
                          again});
    }
    if (account.domain != accounts::kDomainPrivate && account.domain != accounts::kDomainPublic) {
      problems.push_back({std::string(kUserFile), subject,
                          "its \"type\" is " + std::to_string(account.domain) + ", not 0 or 1",
                          again});
    }
    if (account.kind != accounts::kKindWebSocket && account.kind != accounts::kKindWebHook) {
      problems.push_back({std::string(kUserFile), subject,
                          "its \"gettype\" is " + std::to_string(account.kind) + ", not 0 or 1",
                          again});
    }
  }
}

// Only ASCII digits are accepted, with no sign and no length limit: "007" passes, while "-1" and
// "" fail.
bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckPlugins(const RunPaths& paths, std::vector<RunProblem>& problems) {
  if (Unreadable(paths.plugin_ini, kPluginFile, problems)) return;
  const support::IniDocument ini = support::IniDocument::Load(paths.plugin_ini);
  for (const std::string& section : plugins::ReadSectionNames(paths.plugin_ini)) {
    const std::string subject = "[" + section + "]";
    const auto add = [&](std::string problem, std::string fix) {
      problems.push_back({std::string(kPluginFile), subject, std::move(problem), std::move(fix)});
    };
    const std::string state = ini.Get(section, plugins::kStateKey, "");
    // A missing key reads as "" and is reported as "''".
    if (state != plugins::kEnabledText && state != plugins::kDisabledText) {
      add(std::string(plugins::kStateKey) + " is " + Quoted(state) + ", read as " +
              std::string(plugins::kDisabledText),
          "ruda plugin enable " + section + ", or ruda plugin disable " + section);
    }
    // The isolation key is checked only when present; absence is not a problem.
    if (const std::optional<std::string> isolate = ini.Get(section, plugins::kIsolateKey);
        isolate && *isolate != plugins::IsolationText(true) &&
        *isolate != plugins::IsolationText(false)) {
      add(std::string(plugins::kIsolateKey) + " is " + Quoted(*isolate) + ", read as " +
              std::string(plugins::IsolationText(false)),
          "ruda plugin isolate " + section + " on, or ruda plugin isolate " + section + " off");
    }
    // A missing index also reads as "" and so fails the digit check.
    if (!IsNumber(ini.Get(section, plugins::kIndexKey, ""))) {
      add(std::string(plugins::kIndexKey) + " is " +
              Quoted(ini.Get(section, plugins::kIndexKey, "")) + ", not a row number",
          "set it to the plug-in's row in the list, counted from 0");
    }
    const std::string location = ini.Get(section, plugins::kLocationKey, "");
    if (location.empty()) {
      add(std::string(plugins::kLocationKey) + " is not set",
          "remove the section, then ruda plugin add FILE");
      // The file checks need a location, so the section's remaining checks are skipped.
      continue;
    }
    const fs::path file = plugins::StoredPluginFile(paths.plugins, ini, section);
    // An empty path from StoredPluginFile is taken to mean the location lies outside plugin/.
    if (file.empty()) {
      add(std::string(plugins::kLocationKey) + " " + Quoted(location) +
              " is outside plugin/, so it is never loaded",
          "ruda plugin add FILE copies the plug-in into plugin/");
      continue;
    }
    // The path is shown relative to the run directory, for example "plugin/sub/x.dll".
    const std::string relative = "plugin/" + file.lexically_relative(paths.plugins).string();
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
      add(relative + " is missing",
          "copy the plug-in file there, or ruda plugin unload " + section + " --yes");
      continue;
    }
    // A non-empty string from InspectModuleFile describes what is wrong with the module file. The
    // problem is filed under the file's own path, with no subject.
    if (const std::string wrong = plugins::InspectModuleFile(file); !wrong.empty()) {
      problems.push_back({relative, "", wrong,
                          "replace it with a Bee plug-in built for this machine, then ruda plugin "
                          "reload " +
                              section});
    }
  }
}

}  // namespace

std::vector<RunProblem> CheckRunDirectory(const fs::path& run_dir) {
  const RunPaths paths(run_dir);
  const support::Settings settings(paths.settings);
  std::vector<RunProblem> problems;
  CheckSettings(paths, settings, problems);
  CheckAccounts(paths, settings, problems);
  CheckPlugins(paths, problems);
  return problems;
}

std::string ProblemLine(const RunProblem& problem) {
  // A record {"main/user.json", "AppID 123", "is stored twice", F} gives "main/user.json: AppID
  // 123: is stored twice; fix: F". An empty subject drops its part and separator.
  return problem.file + ": " + (problem.subject.empty() ? "" : problem.subject + ": ") +
         problem.problem + "; fix: " + problem.fix;
}

}  // namespace ruda::shell
