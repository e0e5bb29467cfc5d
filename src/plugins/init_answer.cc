// Bee_初始化's answer read as the plug-in's texts. Apart from the other load steps: the process of
// an isolated plug-in sends the answer as it came, and only the host reads it, so that process
// carries no JSON parser.

#include <optional>
#include <string>
#include <utility>

#include "plugins/loader.h"
#include "support/json.h"
#include "support/strings.h"

namespace ruda::plugins {

std::optional<PluginInfo> ReadInitAnswer(std::string_view answer, std::string* failure) {
  support::JsonDocument parsed;
  if (!parsed.Parse(answer, support::ParseMode::kDecode)) {
    *failure = answer.empty() ? "Bee_初始化 的回答为空"
                              : "Bee_初始化 的回答不是 JSON：" + support::Excerpt(answer);
    return std::nullopt;
  }
  return PluginInfo{parsed.GetText("name"), parsed.GetText("ver"), parsed.GetText("author"),
                    parsed.GetText("text")};
}

std::optional<PluginInfo> CallInit(const ExportTable& exports, int row, std::string* failure,
                                   std::string_view who) {
  const std::optional<std::string> answer = CallInitText(exports, row, failure, who);
  if (!answer) return std::nullopt;
  return ReadInitAnswer(*answer, failure);
}

void ReadInitAnswerInto(std::string_view answer, LoadedPlugin* loaded) {
  if (!loaded->ok()) return;
  std::string failure;
  std::optional<PluginInfo> info = ReadInitAnswer(answer, &failure);
  if (info) {
    loaded->info = std::move(*info);
  } else {
    loaded->module.failure_kind = LoadFailure::kInitFailed;
    loaded->module.failure = std::move(failure);
  }
}

LoadedPlugin OpenPlugin(const std::filesystem::path& copy, int row, std::string_view who) {
  std::string answer;
  LoadedPlugin loaded = OpenPluginUnread(copy, row, who, &answer);
  ReadInitAnswerInto(answer, &loaded);
  return loaded;
}

}  // namespace ruda::plugins
