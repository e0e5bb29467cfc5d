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
#include "gateway/frame_decoder.h"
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
        decoder(
            bots, run_log,
            [](gateway::Event&& event) {
              support::JsonDocument raw;
              if (!raw.Parse(event.raw, support::ParseMode::kRaw)) {
                std::fprintf(stderr, "event raw does not parse: %s\n", event.raw.c_str());
                std::abort();
              }
              if (HasLooseWhitespace(event.raw)) {
                std::fprintf(stderr, "event raw is not compact: %s\n", event.raw.c_str());
                std::abort();
              }
            },
            session, [] {}) {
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
  gateway::SessionEvents session;
  accounts::BotTable bots;
  gateway::FrameDecoder decoder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  harness->decoder.Decode(std::string(reinterpret_cast<const char*>(data), size), 1);
  return 0;
}
