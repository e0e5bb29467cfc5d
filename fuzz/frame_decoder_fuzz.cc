// Arbitrary bytes as one received frame: decoding must never crash, hang or throw, and every event
// it hands on must carry a compact raw frame that parses again (delivery parses it for the
// plug-ins).
// Debug is on and every filter is on, so that every log line is built too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/bot_table.h"
#include "gateway/session_frames.h"
#include "log/run_log.h"
#include "support/json.h"
#include "support/settings.h"

namespace {

using namespace ruda;

// Whitespace outside strings, found byte by byte (independent of the decoder's own check).
bool HasLooseWhitespace(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

// The decoder turns an exception of a collaborator into a red line; none of them should throw.
class AbortOnDecodeFault : public log::LogView {
 public:
  void Append(const log::LogLine& line, int, std::string_view) override {
    if (line.event == "错误" && line.content.starts_with("事件解码失败")) {
      std::fprintf(stderr, "%s\n", line.content.c_str());
      std::abort();
    }
  }
  void Clear() override {}
};

struct Harness {
  Harness()
      : settings(std::filesystem::temp_directory_path() / "ruda_fuzz_frame_decoder" /
                 "setting.ini"),
        run_log(settings.file().parent_path(), settings),
        frames(run_log, {}) {
    auto bot = std::make_shared<accounts::BotRecord>("102000001", "secret", accounts::kDomainPublic,
                                                     accounts::kKindWebSocket);
    bot->SetText(accounts::BotText::kUserId, "11722157813445329664");
    bots.Append(bot);
    run_log.set_debug(true);
    run_log.SetView(&view);
  }

  support::Settings settings;
  log::RunLog run_log;
  AbortOnDecodeFault view;
  accounts::BotTable bots;
  gateway::SessionFrames frames;
  gateway::EventBatch events;
};

// Every event's raw text is the compact JSON the parser reads as it is.
void CheckRaw(const gateway::Event& event) {
  support::JsonDocument raw;
  if (!raw.Parse(event.raw, support::ParseMode::kRaw)) {
    std::fprintf(stderr, "event raw does not parse: %s\n", event.raw.c_str());
    std::abort();
  }
  if (HasLooseWhitespace(event.raw)) {
    std::fprintf(stderr, "event raw is not compact: %s\n", event.raw.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  harness->events.Clear();
  harness->frames.Receive(std::string_view(reinterpret_cast<const char*>(data), size),
                          *harness->bots.Find(1), harness->events);
  for (std::size_t i = 0; i < harness->events.size(); ++i) CheckRaw(harness->events[i]);
  return 0;
}
