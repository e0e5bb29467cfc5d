#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "accounts/account_actions.h"
#include "app/commands.h"
#include "app/qr_terminal.h"
#include "shell/host.h"
#include "shell/run_directory.h"
#include "support/settings.h"
#include "support/strings.h"

namespace ruda::app {
namespace {

constexpr const char kUsage[] =
    "usage: ruda account add --appid ID --secret S|- [--domain public|private] "
    "[--kind websocket|webhook]\n"
    "       ruda account qr [--wait SECONDS]\n"
    "       ruda account list | account remove APPID | account login APPID | account offline "
    "APPID\n"
    "  --secret -   read the secret from the first line of standard input (recommended)\n"
    "  --domain     default public; --kind default websocket\n"
    "  qr           shows a QR code to scan with mobile QQ, which creates a bot and adds it\n"
    "               (public, WebSocket); --wait: how long to wait for the scan, default 300\n";

constexpr std::string_view kNoAccountText = "BOT账户不存在";

// "--secret -" reads the secret from the first line of stdin, so it need not appear in the
// process list or the shell history.
bool ReadSecretFromStdin(std::string* secret) {
  if (!std::getline(std::cin, *secret)) return false;
  while (!secret->empty() && (secret->back() == '\r' || secret->back() == '\n')) {
    secret->pop_back();
  }
  return true;
}

int Add(const CommandContext& command, const accounts::AccountContext& context) {
  const std::vector<std::string>& args = command.args;
  std::FILE* err = command.err;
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
    if (!known) return ArgumentError(err, kCommand, "unknown argument " + Quoted(option), kUsage);
    if (i + 1 >= args.size()) {
      return ArgumentError(err, kCommand, "missing value after " + Quoted(option), kUsage);
    }
    const std::string& value = args[++i];
    if (option == "--appid") {
      account.appid = value;
      have_appid = true;
    } else if (option == "--secret") {
      if (value == "-") {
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
      return ArgumentError(err, kCommand, "unknown value " + Quoted(value) + " of " + option,
                           kUsage);
    }
  }
  if (!have_appid) return ArgumentError(err, kCommand, "missing --appid", kUsage);
  if (!have_secret) return ArgumentError(err, kCommand, "missing --secret", kUsage);
  int bot_number = 0;
  // Every other outcome has printed its message.
  if (accounts::AddAccount(context, account, &bot_number) != accounts::AddOutcome::kAdded) return 1;
  if (command.host != nullptr) {
    command.host->run_log().Log("账号", "已添加账号", log::kGreen, account.appid, "", "");
  }
  // A running host treats the account as it treats one found in the store: logged in when
  // "自动登录" is "开启".
  if (command.host != nullptr && command.host->settings().IsOn(support::SettingId::kAutoLogin)) {
    command.host->session().Login(bot_number);
  }
  return 0;
}

int List(const CommandContext& command, const accounts::BotTable& table) {
  // Without a host nothing is connected, so every account shows as offline; the name is known
  // only to a running host.
  std::fprintf(command.out, "AppID\t昵称\t连接方式\t状态\t编号\n");
  for (const accounts::BotPtr& record : table.Snapshot()) {
    const std::string name = record->Text(accounts::BotText::kName);
    const bool online = command.host != nullptr && record->online.load() != 0;
    std::fprintf(command.out, "%s\t%s\t%.*s\t%s\t%d\n", record->appid.c_str(), name.c_str(),
                 static_cast<int>(accounts::KindText(record->kind).size()),
                 accounts::KindText(record->kind).data(), online ? "在线" : "离线",
                 record->bot_number.load());
  }
  return 0;
}

int Remove(const CommandContext& command, const accounts::AccountContext& context) {
  const accounts::BotPtr record = context.table.FindByAppId(command.args[1]);
  if (!record) {
    PrintLine(command.err, kNoAccountText);
    return 1;
  }
  accounts::RemoveOptions options;
  if (command.host != nullptr) {
    shell::Host& host = *command.host;
    options.refresher = &host.refresher();
    options.disconnect = [&host](const accounts::BotRecord& bot) {
      host.session().TakeOffline(bot.bot_number);
    };
  } else {
    options.settle = std::chrono::milliseconds(0);  // no connection to let go of
  }
  // A failure has printed the store's message.
  if (!accounts::RemoveAccount(context, record->bot_number, options)) return 1;
  if (command.host != nullptr) {
    command.host->run_log().Log("账号", "已删除账号", log::kRed, record->appid, "", "");
  }
  return 0;
}

// login APPID | offline APPID: only a running host has connections.
int LoginOrOffline(const CommandContext& command) {
  const std::string& verb = command.args[0];
  if (command.host == nullptr) return NoHostError(command, "account " + verb);
  gateway::Session& session = command.host->session();
  const accounts::BotPtr record = command.host->bots().FindByAppId(command.args[1]);
  if (!record) {
    PrintLine(command.err, kNoAccountText);
    return 1;
  }
  if (verb == "offline") {
    session.TakeOffline(record->bot_number);
    return 0;
  }
  if (record->online.load() != 0) return 0;
  switch (session.LoginNow(record->bot_number)) {
    case gateway::LoginResult::kOk:
      return 0;
    case gateway::LoginResult::kNoAccount:
      PrintLine(command.err, kNoAccountText);
      return 1;
    case gateway::LoginResult::kNoAddress:
    case gateway::LoginResult::kNoToken:
      PrintLine(command.err, support::WithReason(accounts::kLoginFailedText,
                                                 record->Text(accounts::BotText::kLastError)));
      return 1;
    case gateway::LoginResult::kConnectFailed:
      return 1;  // the operator has been told
  }
  return 1;
}

// account qr: the QR flow on this terminal, then the add action with what it gave. The flow
// always runs in the calling process (it draws on its terminal and waits for the scan); the add
// then goes the way `account add` goes: into the running host through its control socket when
// one runs on the directory, else into the files.
int AddByQr(const CommandContext& command) {
  const std::vector<std::string>& args = command.args;
  std::FILE* err = command.err;
  constexpr std::string_view kCommand = "account qr";
  if (command.host != nullptr) {
    PrintLine(err,
              "ruda account qr: runs in the terminal that shows the code, not inside the host");
    return 1;
  }
  accounts::QrOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--wait")
      return ArgumentError(err, kCommand, "unknown argument " + Quoted(args[i]), kUsage);
    if (i + 1 >= args.size())
      return ArgumentError(err, kCommand, "missing value after '--wait'", kUsage);
    const std::string& value = args[++i];
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
      return ArgumentError(err, kCommand, "unknown value " + Quoted(value) + " of --wait", kUsage);
    }
    options.limit = std::chrono::seconds(seconds);
  }
  const shell::RunPaths paths(command.run_dir);
  const support::Settings settings(paths.settings);
  const accounts::QrResult result = RunQrOnTerminal(settings, options);
  if (!result.ok()) {
    PrintLine(err, result.error);
    return 1;
  }
  std::vector<std::string> words{"account",     "add",      "--appid", result.appid, "--secret",
                                 result.secret, "--domain", "public",  "--kind",     "websocket"};
  int status = 0;
  if (ForwardToHost(command.run_dir, words, &status)) {
    if (status == 0) std::fprintf(command.out, "已添加机器人 %s\n", result.appid.c_str());
    return status;
  }
  const CommandContext add{command.run_dir, {words.begin() + 1, words.end()}, command.out, err};
  status = RunAccountCommand(add);
  if (status != 0) return status;
  std::fprintf(command.out, "已添加机器人 %s（离线；启动框架后登录）\n", result.appid.c_str());
  return 0;
}

}  // namespace

// account add ... | account qr | account list | account remove|login|offline APPID
int RunAccountCommand(const CommandContext& context) {
  const std::vector<std::string>& args = context.args;
  std::FILE* err = context.err;
  if (args.empty()) return ArgumentError(err, "account", "missing subcommand", kUsage);
  const std::string& verb = args[0];
  if (verb == "list") {
    if (const int status = OperandError(err, "account list", args, 0, "", kUsage)) return status;
  } else if (verb == "remove" || verb == "login" || verb == "offline") {
    if (const int status = OperandError(err, "account " + verb, args, 1, "APPID", kUsage)) {
      return status;
    }
    if (verb != "remove") return LoginOrOffline(context);
  } else if (verb == "qr") {
    return AddByQr(context);
  } else if (verb != "add") {
    return ArgumentError(err, "account", "unknown subcommand " + Quoted(verb), kUsage);
  }

  const accounts::InformFn inform = [err](std::string_view text, std::string_view,
                                          accounts::Notice) { PrintLine(err, text); };
  if (context.host != nullptr) {
    shell::Host& host = *context.host;
    const accounts::AccountContext live{host.bots(), host.store(), host.tokens(),
                                        inform,      {},           &host.run_log()};
    if (verb == "add") return Add(context, live);
    if (verb == "list") return List(context, host.bots());
    return Remove(context, live);
  }

  const shell::RunPaths paths(context.run_dir);
  const support::Settings settings(paths.settings);
  accounts::AccountStore store(paths.user_store, accounts::SecretCodec::FromSettings(settings));
  accounts::BotTable table;
  // No credential check here: list and remove work offline, and add checks only the new account.
  // An unreadable store is reported by every verb; add and remove would be refused anyway.
  if (!accounts::FillTableFromStore(table, store)) {
    PrintLine(err, store.FailureText(accounts::StoreResult::kUnreadable));
    return 1;
  }
  const accounts::TokenService tokens(settings, nullptr);
  const accounts::AccountContext accounts_context{table, store, tokens, inform, {}};

  if (verb == "add") return Add(context, accounts_context);
  if (verb == "list") return List(context, table);
  return Remove(context, accounts_context);
}

}  // namespace ruda::app
