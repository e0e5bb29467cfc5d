#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "accounts/account_actions.h"
#include "app/commands.h"
#include "app/help.h"
#include "app/qr_terminal.h"
#include "shell/account_actions.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#include "support/strings.h"

namespace ruda::app {
namespace {

std::string Usage() { return RudaUsage("account"); }

// "--secret -" reads the secret from the first line of stdin, so it need not appear in the
// process list or the shell history.
bool ReadSecretFromStdin(std::string* secret) {
  if (!std::getline(std::cin, *secret)) return false;
  while (!secret->empty() && (secret->back() == '\r' || secret->back() == '\n')) {
    secret->pop_back();
  }
  return true;
}

// The text of a failed action, as the command line prints it (the operator has been told of a
// failure without one).
int Failed(CommandOutput& output, const shell::ActionResult& result) {
  if (!result.text.empty()) PrintLine(output, result.text);
  return 1;
}

int Add(const CommandContext& command, CommandOutput& output, shell::AccountActions& actions) {
  const std::vector<std::string>& args = command.args;
  accounts::NewAccount account;
  // Public-domain intents are accepted for every bot, so a bot registered without --domain still
  // logs in (a private-domain bot then misses only its private-domain events).
  account.domain = accounts::kDomainPublic;
  account.kind = accounts::kKindWebSocket;
  bool have_appid = false, have_secret = false;
  constexpr std::string_view kCommand = "account add";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    const bool known =
        option == "--appid" || option == "--secret" || option == "--domain" || option == "--kind";
    if (!known)
      return ArgumentError(output, kCommand, "unknown argument " + Quoted(option), Usage());
    if (i + 1 >= args.size()) {
      return ArgumentError(output, kCommand, "missing value after " + Quoted(option), Usage());
    }
    const std::string& value = args[++i];
    if (option == "--appid") {
      account.appid = value;
      have_appid = true;
    } else if (option == "--secret") {
      // "-" is read here only on the files: for a running host the command line has read it.
      if (value == "-" && command.host == nullptr) {
        if (!ReadSecretFromStdin(&account.secret)) account.secret.clear();
      } else {
        account.secret = value;
      }
      have_secret = true;
    } else if (option == "--domain" && (value == "public" || value == "private")) {
      account.domain = value == "public" ? accounts::kDomainPublic : accounts::kDomainPrivate;
    } else if (option == "--kind" && (value == "websocket" || value == "webhook")) {
      account.kind = value == "webhook" ? accounts::kKindWebHook : accounts::kKindWebSocket;
    } else {
      return ArgumentError(output, kCommand, "unknown value " + Quoted(value) + " of " + option,
                           Usage());
    }
  }
  if (!have_appid) return ArgumentError(output, kCommand, "missing --appid", Usage());
  if (!have_secret) return ArgumentError(output, kCommand, "missing --secret", Usage());
  const shell::ActionResult result = actions.Add(account, shell::AddSource::kCommand);
  return result ? 0 : Failed(output, result);
}

int List(CommandOutput& output, const shell::AccountActions& actions) {
  // Without a host nothing is connected, so every account shows as offline; the name is known
  // only to a running host.
  output.Out("AppID\t昵称\t连接方式\t状态\t编号\n");
  for (const shell::AccountRow& row : actions.List()) {
    output.Out(row.appid + "\t" + row.name + "\t" + std::string(accounts::KindText(row.kind)) +
               "\t" + (row.online ? "在线" : "离线") + "\t" + std::to_string(row.bot_number) +
               "\n");
  }
  return 0;
}

// remove|login|offline APPID.
int OnAccount(const CommandContext& command, CommandOutput& output,
              shell::AccountActions& actions) {
  const std::string& verb = command.args[0];
  const std::string& appid = command.args[1];
  const shell::ActionResult result = verb == "remove"  ? actions.Remove(appid)
                                     : verb == "login" ? actions.Login(appid)
                                                       : actions.TakeOffline(appid);
  if (result.kind == shell::FailureKind::kNoHost) {
    PrintLine(output, NoHostText(command.run_dir, "account " + verb));
    return 1;
  }
  return result ? 0 : Failed(output, result);
}

// account qr: the QR flow on this terminal, then the add action with what it gave. The flow
// always runs in the calling process (it draws on its terminal and waits for the scan); the add
// then goes the way `account add` goes: into the running host through its control socket when
// one runs on the directory, else into the files.
int AddByQr(const CommandContext& command, CommandOutput& output) {
  const std::vector<std::string>& args = command.args;
  constexpr std::string_view kCommand = "account qr";
  if (command.host != nullptr) {
    PrintLine(output,
              "ruda account qr: runs in the terminal that shows the code, not inside the host");
    return 1;
  }
  accounts::QrOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--wait")
      return ArgumentError(output, kCommand, "unknown argument " + Quoted(args[i]), Usage());
    if (i + 1 >= args.size())
      return ArgumentError(output, kCommand, "missing value after '--wait'", Usage());
    const std::string& value = args[++i];
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
      return ArgumentError(output, kCommand, "unknown value " + Quoted(value) + " of --wait",
                           Usage());
    }
    options.limit = std::chrono::seconds(seconds);
  }
  const shell::RunPaths paths(command.run_dir);
  const support::Settings settings(paths.settings);
  const accounts::QrResult result = RunQrOnTerminal(settings, options);
  if (!result.ok()) {
    PrintLine(output, result.error);
    return 1;
  }
  std::vector<std::string> words{"account",     "add",      "--appid", result.appid, "--secret",
                                 result.secret, "--domain", "public",  "--kind",     "websocket"};
  int status = 0;
  if (ForwardToHost(command.run_dir, words, &status)) {
    if (status == 0) output.Out("已添加机器人 " + result.appid + "\n");
    return status;
  }
  const CommandContext add{command.run_dir, {words.begin() + 1, words.end()}};
  status = RunAccountCommand(add, output);
  if (status != 0) return status;
  output.Out("已添加机器人 " + result.appid + "（离线；启动框架后登录）\n");
  return 0;
}

}  // namespace

// account add ... | account qr | account list | account remove|login|offline APPID
int RunAccountCommand(const CommandContext& context, CommandOutput& output) {
  const std::vector<std::string>& args = context.args;
  if (args.empty()) return ArgumentError(output, "account", "missing subcommand", Usage());
  const std::string& verb = args[0];
  if (verb == "list") {
    if (const int status = OperandError(output, "account list", args, 0, "", Usage()))
      return status;
  } else if (verb == "remove" || verb == "login" || verb == "offline") {
    if (const int status = OperandError(output, "account " + verb, args, 1, "APPID", Usage())) {
      return status;
    }
  } else if (verb == "qr") {
    return AddByQr(context, output);
  } else if (verb != "add") {
    return ArgumentError(output, "account", "unknown subcommand " + Quoted(verb), Usage());
  }
  // No credential check on the files: list and remove work offline, and add checks only the new
  // account.
  std::unique_ptr<shell::AccountActions> on_files;
  if (context.host == nullptr) {
    // login and offline need connections, which only a running host has.
    if (verb == "login" || verb == "offline") {
      PrintLine(output, NoHostText(context.run_dir, "account " + verb));
      return 1;
    }
    on_files = std::make_unique<shell::AccountActions>(context.run_dir);
  }
  shell::AccountActions& actions = on_files ? *on_files : context.host->accounts();
  // An unreadable store is reported by every verb; add and remove would be refused anyway.
  if (const shell::ActionResult readable = actions.Readable(); !readable) {
    return Failed(output, readable);
  }
  if (verb == "add") return Add(context, output, actions);
  if (verb == "list") return List(output, actions);
  return OnAccount(context, output, actions);
}

}  // namespace ruda::app
