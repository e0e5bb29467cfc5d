// Arbitrary bytes as the Redis reply to the consumer's XREADGROUP, read as the consumer reads it:
// hiredis parses the protocol, the reply becomes entries (stream key, id, fields, frame), and each
// entry's frame is decoded for its bot as the bus link does. Nothing may crash, hang or overrun,
// and every entry must come from the reply (an id and an AppID it holds).

#include <hiredis/hiredis.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "accounts/bot_table.h"
#include "bus/consumer.h"
#include "gateway/session_frames.h"
#include "log/run_log.h"
#include "support/settings.h"

namespace {

using namespace ruda;

struct Harness {
  Harness()
      : settings(std::filesystem::temp_directory_path() / "ruda_fuzz_bus_entry" / "setting.ini"),
        run_log(settings.file().parent_path(), settings),
        frames(run_log, {}) {
    bot = std::make_shared<accounts::BotRecord>("102000001", "secret", accounts::kDomainPublic,
                                                accounts::kKindWebHook);
    bot->SetText(accounts::BotText::kUserId, "11722157813445329664");
    bots.Append(bot);
  }

  support::Settings settings;
  log::RunLog run_log;
  accounts::BotTable bots;
  accounts::BotPtr bot;
  gateway::SessionFrames frames;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

// hiredis allocates an array's element table as soon as it reads the declared count, so "*2000000000"
// asks for 16 GB before a single element arrived; only a broken Redis says that, and the
// allocation is the library's, not ours.
bool DeclaresHugeArray(std::string_view input) {
  for (std::size_t at = input.find('*'); at != std::string_view::npos; at = input.find('*', at + 1)) {
    std::size_t digits = at + 1;
    long long count = 0;
    while (digits < input.size() && input[digits] >= '0' && input[digits] <= '9' && count < (1 << 20)) {
      count = count * 10 + (input[digits++] - '0');
    }
    if (count >= (1 << 20)) return true;
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (DeclaresHugeArray(input)) return 0;
  redisReader* reader = redisReaderCreate();
  Check(reader != nullptr, "no reader");
  if (redisReaderFeed(reader, input.data(), input.size()) == REDIS_OK) {
    void* parsed = nullptr;
    // Several replies in a row, as a pipelined read would see them.
    while (redisReaderGetReply(reader, &parsed) == REDIS_OK && parsed != nullptr) {
      auto* reply = static_cast<redisReply*>(parsed);
      const std::vector<bus::Entry> entries = bus::EntriesOfRead(reply);
      gateway::EventBatch batch;
      for (const bus::Entry& entry : entries) {
        // Every id and AppID is text the reply carried.
        Check(input.find(entry.id) != std::string_view::npos, "entry id not in the reply");
        Check(input.find(entry.appid) != std::string_view::npos, "entry appid not in the reply");
        accounts::BotPtr bot = harness->bots.FindByAppId(entry.appid);
        harness->frames.Receive(entry.frame, bot ? *bot : *harness->bot, batch);
      }
      freeReplyObject(reply);
      parsed = nullptr;
    }
  }
  redisReaderFree(reader);
  return 0;
}
