// The help of ruda and ruda-sim: one row per command, read by help.cc for every form it takes.
// A new option goes here and into its command's parser; the man pages and the completion follow.
#include "app/help.h"

namespace ruda::app {
namespace {

// The table is a function-local static, so it is built on the first call and every later call
// returns the same object. C++ makes this first initialisation happen once even when threads race.
// It also cannot be read before it is constructed, which a namespace-scope object could be when
// another file's static initialiser asks for a usage text. The pointers FindProgram hands out
// therefore stay valid until the program ends.
const ProgramHelp& Ruda() {
  // The designated initialisers leave every unnamed field at its default. takes_dir stays true
  // except in the `help` row, and verbs stays empty for status, check, dev and help, so the
  // completion offers no verbs after those names. Each string_view points into a string literal,
  // which has static storage, so no view here can dangle. The forms omit the program's name, which
  // the usage text puts in front of them. Each files entry holds its path and its description
  // separated by a single tab.
  static const ProgramHelp help{
      .name = "ruda",
      .title = "host for bots of the QQ official bot platform",
      .description =
          "ruda connects bots of the QQ official bot platform and hands their messages and events "
          "to Bee plug-ins (shared objects in plugin/). It runs as a desktop window, or with "
          "--headless as a console service.\n\n"
          "The subcommands act on the host running on the run directory, through its control "
          "socket, or on the directory's files when none runs there. The run directory is --dir "
          "DIR, else $RUDA_DIR, else ~/.local/share/ruda ($XDG_DATA_HOME/ruda; /var/lib/ruda for "
          "the user ruda and for --service); a build run from its tree uses the folder of the "
          "executable. Reading commands and usage errors create no folders.\n\n"
          "Exit status: 0 on success, 1 on a failure or a misused command.",
      .commands =
          {
              {.name = "",
               .summary = "the desktop window, or the console service with --headless",
               .forms = {"[--dir DIR]",
                         "--headless [--dir DIR] [--debug] [--log-file] [--quiet] [--bus URL]",
                         "--service [--dir DIR] [--debug] [--log-file] [--quiet] [--bus URL]",
                         "--version", "COMMAND --help"},
               .options =
                   {{"--headless", "", "run as a console service, without a window"},
                    {"--service", "",
                     "headless as the system service: run directory /var/lib/ruda, 自动登录 and "
                     "掉线重启 written as 开启 where unset, no received message texts on the "
                     "console unless journal_messages (section service) is 开启"},
                    {"--debug", "", "headless: start with the Debug lines on"},
                    {"--log-file", "", "headless: also write the run log to log/"},
                    {"--quiet", "",
                     "headless: start with the six receive filters off (no line per received "
                     "message or event; events still reach the plug-ins)"},
                    {"--bus", "redis://HOST:PORT[/PREFIX]",
                     "headless: consume WebHook events from Redis streams as one of a group "
                     "of hosts"},
                    {"--version", "", "print the version and exit"},
                    {"--help", "", "print this overview, or after a command that command's help"}},
               .example = "--headless --dir /srv/ruda --quiet"},
              {.name = "account",
               .summary = "add, list, remove, log in or take offline the bots' accounts",
               .forms = {"account add --appid ID --secret S|- [--domain public|private] "
                         "[--kind websocket|webhook]",
                         "account qr [--wait SECONDS]", "account list",
                         "account remove|login|offline APPID"},
               .verbs = {"add", "qr", "list", "remove", "login", "offline"},
               .options = {{"--appid", "ID", "add: the bot's AppID"},
                           {"--secret", "S|-",
                            "add: the client secret; - reads it from the first line of standard "
                            "input (recommended: it stays out of the process list)"},
                           {"--domain", "public|private", "add: the bot's domain, default public"},
                           {"--kind", "websocket|webhook",
                            "add: how events arrive, default websocket"},
                           {"--wait", "SECONDS",
                            "qr: how long to wait for the scan with mobile QQ, default 300"}},
               .example = "account add --appid 102000001 --secret - < secret.txt"},
              {.name = "plugin",
               .summary = "add, enable, disable, reload, isolate, unload or list the plug-ins",
               .forms = {"plugin add FILE", "plugin enable|disable|reload NAME",
                         "plugin isolate NAME on|off", "plugin unload NAME [--yes]", "plugin list"},
               .verbs = {"add", "enable", "disable", "reload", "isolate", "unload", "list"},
               .options = {{"--yes", "",
                            "unload: do not ask (needed when standard input is no terminal)"}},
               .example = "plugin add ./echo.so"},
              {.name = "setting",
               .summary = "read, change, list or check the values of main/setting.ini",
               .forms = {"setting get KEY [--section S]", "setting set KEY VALUE [--section S]",
                         "setting list [--section S]", "setting check"},
               .verbs = {"get", "set", "list", "check"},
               .options = {{"--section", "S",
                            "the key's section, default setting (list: every section)"}},
               .example = "setting set 日志清理 600"},
              {.name = "status",
               .summary = "the state of the host running on the run directory",
               .forms = {"status [--json]"},
               .options = {{"--json", "", "one JSON document instead of the table"}},
               .example = "status --json"},
              {.name = "check",
               .summary = "check the run directory's files and print each problem with its fix",
               .forms = {"check [--dir DIR]"},
               .options = {},
               .example = "check --dir /srv/ruda"},
              {.name = "webhook",
               .summary = "the WebHook receiver and relay alone, until SIGINT or SIGTERM",
               .forms = {"webhook serve [--listen [HOST:]PORT] [--bus redis://HOST:PORT[/PREFIX]]"},
               .verbs = {"serve"},
               .options = {{"--listen", "[HOST:]PORT",
                            "where to listen, else [webhook] listen; a bare port listens on "
                            "127.0.0.1"},
                           {"--bus", "redis://HOST:PORT[/PREFIX]",
                            "send the callbacks to Redis streams (else [bus] address)"}},
               .example = "webhook serve --listen 127.0.0.1:8000"},
              {.name = "dev",
               .summary = "try a plug-in against the simulator, without a bot",
               .forms = {"dev [--dir DIR] PLUGIN.so [--script FILE] [--verbose] [--in-process]"},
               .options = {{"--script", "FILE",
                            "read the session's commands from FILE instead of the terminal: group "
                            "TEXT, private TEXT, channel TEXT, wait MS, help, quit"},
                           {"--verbose", "", "show the host's console output on standard error"},
                           {"--in-process", "",
                            "load the plug-in into the host itself instead of a process of its "
                            "own (a crash then ends the host and the session)"}},
               .example = "dev ./echo.so --script session.txt"},
              {.name = "help",
               .summary = "the commands, or one command's options and an example",
               .forms = {"help [COMMAND]"},
               .options = {},
               .example = "help account",
               .takes_dir = false},
          },
      .files = {"main/setting.ini\tthe settings (GBK)",
                "main/user.json\tthe accounts, their secrets encoded (GBK)",
                "main/plugin.ini\tthe plug-in list: location, row, state and isolate (开启: a "
                "process of its own) of each plug-in (GBK)",
                "plugin/\tthe plug-in files", "plugin_data/\tone folder per plug-in for its data",
                "log/\tthe run log, with --log-file"},
      .see_also = "ruda-sim(1)",
  };
  // The reference returned here is to the static built above, never to a copy.
  return help;
}

// The simulator has only the unnamed row, so FindCommandHelp can find nothing but "" for it. That
// row sets takes_dir to false, so --dir is never offered for it. Its files list is empty, and its
// see_also points back to ruda(1), just as ruda's points to ruda-sim(1).
const ProgramHelp& Simulator() {
  // This is built lazily like ruda's table, for the same reason: a usage text asked for during
  // static initialisation still finds a constructed object.
  static const ProgramHelp help{
      .name = "ruda-sim",
      .title = "a fake QQ bot platform on loopback, for trying plug-ins and hosts without a bot",
      .description =
          "ruda-sim serves the token endpoint, the OpenAPI and the gateway WebSocket on 127.0.0.1 "
          "until SIGINT or SIGTERM, and prints \"listening BASE_URL\" once ready. ruda dev starts "
          "it.\n\n"
          "With --commands it reads lines from standard input: group TEXT, private TEXT, channel "
          "TEXT (a message event to every connected bot), requests on|off, sync, flood N TEXT, "
          "close-after-hello CODE|plain|off. The end of the input ends it.",
      .commands = {{.name = "",
                    .summary = "serve the fake platform",
                    .forms = {"[--port P] [--tls] [--app APPID:SECRET]... [--script FILE.jsonl] "
                              "[--commands] [--print-requests] [--close-after-hello CODE|plain]"},
                    .options = {{"--port", "P", "the port, default a free one"},
                                {"--tls", "",
                                 "serve HTTPS and WSS with a certificate of its own "
                                 "(its CA file is printed as \"ca_file PATH\")"},
                                {"--app", "APPID:SECRET", "a bot it accepts; may be repeated"},
                                {"--script", "FILE.jsonl", "frames to send from a file"},
                                {"--commands", "", "read commands from standard input"},
                                {"--print-requests", "",
                                 "print every request a host makes as it arrives"},
                                {"--close-after-hello", "CODE|plain",
                                 "close every new gateway connection right after its Hello"},
                                {"--help", "", "print this help"}},
                    .example = "--app 102000001:secret --commands",
                    .takes_dir = false}},
      .files = {},
      .see_also = "ruda(1)",
  };
  // The returned object lives until the program exits, so a pointer taken from FindProgram never
  // outlives it.
  return help;
}

}  // namespace

// The comparison is exact, so "Ruda" or "ruda " yields nullptr. PrintManPage checks for nullptr,
// while help_command.cc dereferences the result for "ruda" and relies on this match always
// succeeding.
const ProgramHelp* FindProgram(std::string_view name) {
  // Built on first use: the command files ask for their usage text from static initialisers'
  // time on.
  if (name == "ruda") return &Ruda();
  // A pointer to the function-local static is returned, so repeated lookups yield the same
  // address.
  if (name == "ruda-sim") return &Simulator();
  // Any other name, including "", has no table. The caller has to handle nullptr, as PrintManPage
  // does by printing a message and returning 1.
  return nullptr;
}

}  // namespace ruda::app
