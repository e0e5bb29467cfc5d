// The bytes plug-ins receive, frame by frame: every frame of tests/data/frames/ goes through the
// real frame decoder and the real delivery into the probe plug-in, and each export call (payload
// and arguments) is compared with delivery_golden.txt. The probe reads its GBK arguments back as
// UTF-8, which is one-to-one for the GBK the host writes, so equal lines mean equal bytes.
//
// RUDA_UPDATE_GOLDEN=1 rewrites the golden file from the current code instead of comparing.
//
// The same file holds for the probe isolated in its own process: the bytes cross unchanged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/session_frames.h"
#include "plugin_test_support.h"
#include "plugins/api_entry.h"
#include "plugins/plugin_ini.h"
#include "support/ini.h"
#include "support/json.h"
#include "support/setting_table.h"

namespace ruda::plugins {
namespace {

using gateway::Event;
using testing::PluginHostFixture;

const std::string kDataDir = std::string(RUDA_TEST_DATA_DIR) + "/frames/";

// Every frame text of the frame fixtures, with a label saying where it came from.
std::vector<std::pair<std::string, std::string>> Frames() {
  std::vector<std::pair<std::string, std::string>> frames;
  std::ifstream cases(kDataDir + "decoder_cases.jsonl");
  std::string line;
  while (std::getline(cases, line)) {
    if (line.empty() || line.starts_with("//")) continue;
    support::JsonDocument c;
    if (!c.Parse(line, support::ParseMode::kRaw)) continue;
    for (int i = 0; i < c.Count("frames"); ++i) {
      const std::string path = "frames[" + std::to_string(i) + "]";
      std::string text = c.Serialize(path);
      if (text.starts_with('"')) text = c.GetText(path);
      frames.emplace_back(c.GetText("name") + "#" + std::to_string(i), std::move(text));
    }
  }
  std::ifstream edges(kDataDir + "raw_edge_frames.jsonl");
  for (int n = 1; std::getline(edges, line); ++n) {
    if (line.empty() || line.starts_with("//")) continue;
    frames.emplace_back("raw_edge_frames:" + std::to_string(n), line);
  }
  return frames;
}

// Tab, line breaks and backslash as two-character escapes, so that a call is one line of fields.
std::string Escaped(std::string_view text) {
  static constexpr std::string_view kPlain = "\t\n\r\\";
  static constexpr std::string_view kLetter = "tnr\\";
  std::string out;
  for (char c : text) {
    const std::size_t at = kPlain.find(c);
    if (at == std::string_view::npos) {
      out += c;
    } else {
      out += '\\';
      out += kLetter[at];
    }
  }
  return out;
}

class DeliveryGolden : public ::testing::TestWithParam<bool> {};

TEST_P(DeliveryGolden, EveryFixtureFrameReachesThePluginWithTheRecordedBytes) {
  const bool isolated = GetParam();
  PluginHostFixture fixture;
  fixture.AddBot("app1", "BOT1");
  ASSERT_TRUE(fixture.lifecycle().Add(fixture.Install("probe")));
  if (isolated) {
    fixture.RecordInProbeDataFolder();
    ASSERT_TRUE(support::WriteIniValue(fixture.run_dir() / "main" / "plugin.ini", "probe",
                                       kIsolateKey, support::kSwitchOn));
  }
  ASSERT_TRUE(fixture.lifecycle().Enable(0));
  const PluginEntry* entry = fixture.host().registry().Load()->Entry(0);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->module.process != nullptr, isolated);

  gateway::SessionFrames session(fixture.run_log(), {});
  gateway::EventBatch events;

  const auto frames = Frames();
  ASSERT_GT(frames.size(), 100u);
  // The API entry the plug-in was given: in its own process, that process's.
  std::string api = ApiEntryAddressText();
  if (isolated) {
    const auto inits = fixture.ProbeCalls("Bee_插件被启用");
    ASSERT_FALSE(inits.empty());
    support::JsonDocument document;
    ASSERT_TRUE(document.Parse(inits.back().args.at(0)));
    api = document.GetText("api");
    ASSERT_NE(api, ApiEntryAddressText());
  }
  std::string got;
  for (const auto& [label, frame] : frames) {
    // Every case starts from the same account state, as the decoder cases do.
    const accounts::BotPtr bot = fixture.bots().Find(1);
    bot->SetText(accounts::BotText::kUserId, "BOT1");
    fixture.ClearProbe();
    events.Clear();
    session.Receive(frame, *bot, events);
    for (std::size_t i = 0; i < events.size(); ++i) fixture.host().Deliver(events[i]);
    for (const auto& call : fixture.ProbeCalls()) {
      if (call.export_name.starts_with("Bee_初始化") || call.export_name.starts_with("Bee_插件"))
        continue;
      got += label + "\t" + call.export_name;
      for (std::string arg : call.args) {
        // The API entry's address differs from run to run.
        for (std::size_t at = arg.find(api); at != std::string::npos; at = arg.find(api, at)) {
          arg.replace(at, api.size(), "API");
        }
        got += "\t" + Escaped(arg);
      }
      got += "\n";
    }
  }

  const std::string golden_path = kDataDir + "delivery_golden.txt";
  if (std::getenv("RUDA_UPDATE_GOLDEN") != nullptr && !isolated) {
    std::ofstream(golden_path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << golden_path;
  }
  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in) << golden_path;
  std::stringstream want;
  want << in.rdbuf();
  // Line by line, so that a failure names the frame.
  std::istringstream got_lines(got), want_lines(want.str());
  std::string got_line, want_line;
  int line = 0;
  while (std::getline(want_lines, want_line)) {
    ++line;
    ASSERT_TRUE(std::getline(got_lines, got_line))
        << "missing from line " << line << ": " << want_line;
    EXPECT_EQ(got_line, want_line) << "line " << line;
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "extra line: " << got_line;
  EXPECT_GT(line, 50);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndIsolated, DeliveryGolden, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Isolated" : "InProcess"; });

}  // namespace
}  // namespace ruda::plugins
