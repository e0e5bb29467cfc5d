#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "accounts/account_actions.h"
#include "app/commands.h"
#include "app/qr_terminal.h"
#include "shell/run_directory.h"
#include "support/settings.h"

namespace ruda::app {
namespace {

constexpr const char kUsage[] =
    "usage: ruda account add --appid ID --secret S|- [--domain public|private] "
    "[--kind websocket|webhook]\n"
    "       ruda account qr [--wait SECONDS]\n"
    "       ruda account list | account remove APPID\n"
    "  --secret -   read the secret from the first line of standard input (recommended)\n"
    "  --domain     default public; --kind default websocket\n"
    "  qr           shows a QR code to scan with mobile QQ, which creates a bot and adds it\n"
    "               (public, WebSocket); --wait: how long to wait for the scan, default 300\n";

void PrintMessage(std::string_view text, std::string_view, accounts::Notice) { PrintLine(text); }

std::string_view KindText(int kind) {
  if (kind == accounts::kKindWebSocket) return "WebSocket";
  if (kind == accounts::kKindWebHook) return "WebHook";
  return "OpenClaw";
}

// "--secret -" reads the secret from the first line of stdin, so it need not appear in the
// process list or the shell history.
bool ReadSecretFromStdin(std::string* secret) {
  if (!std::getline(std::cin, *secret)) return false;
  while (!secret->empty() && (secret->back() == '\r' || secret->back() == '\n')) {
    secret->pop_back();
  }
  return true;
}

int Add(const std::vector<std::string>& args, const accounts::AccountContext& context) {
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
    if (!known) return ArgumentError(kCommand, "unknown argument " + Quoted(option), kUsage);
    if (i + 1 >= args.size()) {
      return ArgumentError(kCommand, "missing value after " + Quoted(option), kUsage);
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
      return ArgumentError(kCommand, "unknown value " + Quoted(value) + " of " + option, kUsage);
    }
  }
  if (!have_appid) return ArgumentError(kCommand, "missing --appid", kUsage);
  if (!have_secret) return ArgumentError(kCommand, "missing --secret", kUsage);
  // Every other outcome has printed its message.
  return accounts::AddAccount(context, account) == accounts::AddOutcome::kAdded ? 0 : 1;
}

// account qr: the QR flow on the terminal, then the add action with what it gave.
int AddByQr(const std::vector<std::string>& args, const support::Settings& settings,
            const accounts::AccountContext& context) {
  constexpr std::string_view kCommand = "account qr";
  accounts::QrOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--wait")
      return ArgumentError(kCommand, "unknown argument " + Quoted(args[i]), kUsage);
    if (i + 1 >= args.size())
      return ArgumentError(kCommand, "missing value after '--wait'", kUsage);
    const std::string& value = args[++i];
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds <= 0) {
      return ArgumentError(kCommand, "unknown value " + Quoted(value) + " of --wait", kUsage);
    }
    options.limit = std::chrono::seconds(seconds);
  }
  const accounts::QrResult result = RunQrOnTerminal(settings, options);
  if (!result.ok()) {
    PrintLine(result.error);
    return 1;
  }
  const accounts::NewAccount account{result.appid, result.secret, accounts::kDomainPublic,
                                     accounts::kKindWebSocket};
  int number = 0;
  if (accounts::AddAccount(context, account, &number) != accounts::AddOutcome::kAdded) return 1;
  std::printf("已添加机器人 %s（账号 %d，离线；启动框架后登录）\n", account.appid.c_str(), number);
  return 0;
}

int List(const accounts::BotTable& table) {
  // The command line holds no connection, so every account shows as offline; the name is known
  // only to a running host.
  std::printf("AppID\t昵称\t连接方式\t状态\t编号\n");
  for (const accounts::BotPtr& record : table.Snapshot()) {
    const std::string name = record->Text(accounts::BotText::kName);
    std::printf("%s\t%s\t%.*s\t离线\t%d\n", record->appid.c_str(), name.c_str(),
                static_cast<int>(KindText(record->kind).size()), KindText(record->kind).data(),
                record->bot_number.load());
  }
  return 0;
}

int Remove(const std::string& appid, const accounts::AccountContext& context) {
  const accounts::BotPtr record = context.table.FindByAppId(appid);
  if (!record) {
    std::fprintf(stderr, "BOT账户不存在\n");
    return 1;
  }
  accounts::RemoveOptions options;
  options.settle = std::chrono::milliseconds(0);  // no connection to let go of
  // A failure has printed the store's message.
  return accounts::RemoveAccount(context, record->bot_number, options) ? 0 : 1;
}

}  // namespace

// account add ... | account list | account remove APPID
int RunAccountCommand(const CommandContext& context) {
  const std::vector<std::string>& args = context.args;
  if (args.empty()) return ArgumentError("account", "missing subcommand", kUsage);
  const std::string& verb = args[0];
  if (verb == "list") {
    if (const int status = OperandError("account list", args, 0, "", kUsage)) return status;
  } else if (verb == "remove") {
    if (const int status = OperandError("account remove", args, 1, "APPID", kUsage)) return status;
  } else if (verb != "add" && verb != "qr") {
    return ArgumentError("account", "unknown subcommand " + Quoted(verb), kUsage);
  }

  const shell::RunPaths paths(context.run_dir);
  const support::Settings settings(paths.settings);
  accounts::AccountStore store(paths.user_store, accounts::SecretCodec::FromSettings(settings));
  accounts::BotTable table;
  // No credential check here: list and remove work offline, and add checks only the new account.
  // An unreadable store is reported by every verb; add and remove would be refused anyway.
  if (!accounts::FillTableFromStore(table, store)) {
    PrintLine(store.FailureText(accounts::StoreResult::kUnreadable));
    return 1;
  }
  const accounts::TokenService tokens(settings, nullptr);
  const accounts::AccountContext accounts_context{table, store, tokens, PrintMessage, {}};

  if (verb == "add") return Add(args, accounts_context);
  if (verb == "qr") return AddByQr(args, settings, accounts_context);
  if (verb == "list") return List(table);
  return Remove(args[1], accounts_context);
}

}  // namespace ruda::app
