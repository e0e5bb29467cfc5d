// Arbitrary bytes as the command text a plug-in hands the API entry (GBK): it is converted as the
// entry converts it, split, padded, checked and dispatched. The host's own commands run as they
// are; every OpenAPI command reaches a recording handler instead of the send functions, which
// would read, upload and delete the files and fetch the addresses a command names. Nothing may
// crash or hang, and every call that reaches a handler must carry what its row promises.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "accounts/bot_table.h"
#include "log/run_log.h"
#include "plugins/command_table.h"
#include "plugins/dispatcher.h"
#include "plugins/registry.h"
#include "support/settings.h"
#include "support/text.h"

namespace {

using namespace ruda;
using namespace ruda::plugins;

void Check(bool ok, const char* what, const CommandCall& call) {
  if (!ok) {
    std::fprintf(stderr, "command %d: %s\n", call.row.number, what);
    std::abort();
  }
}

std::string Record(const CommandCall& call) {
  Check(static_cast<int>(call.arguments.size()) >= call.row.arity, "fewer arguments than read",
        call);
  Check(call.row.family != Family::kRouted, "a routed row reached a handler", call);
  Check(FindCommand(call.row.number) == &call.row, "the row is not the table's", call);
  if (call.row.reference == Reference::kPluginAndBot) {
    Check(call.context.bot != nullptr, "no bot for a bot reference", call);
    // A plug-in number outside the registry still runs the command, under no name.
    Check(call.context.plugin_name == (call.plugin_index == 0 ? "fuzz" : ""),
          "the name of another plug-in", call);
  }
  return "recorded";
}

struct Harness {
  Harness()
      : run_dir(std::filesystem::temp_directory_path() /
                ("ruda_fuzz_api_command_" + std::to_string(getpid()))),
        settings((std::filesystem::create_directories(run_dir / "main"), run_dir / "main" /
                                                                           "setting.ini")),
        run_log(run_dir, settings),
        services{run_dir, bots, run_log, settings, {}, [] { return std::string("0天0时1分"); },
                 [] {}, [] {}, nullptr},
        dispatcher(services, registry) {
    auto bot = std::make_shared<accounts::BotRecord>("102000001", "secret", accounts::kDomainPublic,
                                                     accounts::kKindWebSocket);
    bot->SetText(accounts::BotText::kUserId, "11722157813445329664");
    bots.Append(bot);
    auto entry = std::make_shared<PluginEntry>();
    entry->name = "fuzz";
    entry->enabled = true;
    auto snapshot = std::make_shared<Registry>();
    snapshot->rows.push_back(PluginRow{"fuzz.so", entry});
    registry.Store(snapshot);
    for (const CommandRow& row : CommandTable()) {
      if (row.family != Family::kHost && row.family != Family::kRouted) {
        dispatcher.SetHandler(row.number, Record);
      }
    }
  }

  std::filesystem::path run_dir;
  support::Settings settings;
  log::RunLog run_log;
  accounts::BotTable bots;
  RegistryCell registry;
  HostServices services;
  Dispatcher dispatcher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  const std::string gbk(reinterpret_cast<const char*>(data), size);
  // The entry reads a NUL-terminated text.
  const std::string utf8 = support::GbkToUtf8(gbk.c_str());
  const std::string result = harness->dispatcher.Dispatch(utf8);
  (void)support::Utf8ToGbk(result, support::GbkFallback::kEscape);
  return 0;
}
