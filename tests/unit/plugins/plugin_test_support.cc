/*
 * Builds a complete plug-in host inside a temporary run directory and records what it does. The
 * constructor creates the folders and clears the probe's environment variables. It points
 * RUDA_PROBE_FILE at the record file and wires the operator callbacks into fields that the tests
 * read. Probe plug-ins append one JSON line per export call to that file, and ProbeCalls parses
 * those lines back in order. The destructor tears the host down before it detaches the log view.
 */
#include "plugin_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/ini.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::plugins::testing {

namespace fs = std::filesystem;

fs::path BuiltPlugin(std::string_view target) {
  // RUDA_BINARY_DIR is a compile-time definition; plug-ins built under sdk/ end up there as
  // sdk/<target>.so.
  return fs::path(RUDA_BINARY_DIR) / "sdk" / (std::string(target) + ".so");
}

PluginHostFixture::PluginHostFixture()
    : run_dir_(temp_dir_.path()),
      paths_(run_dir_),
      probe_file_(run_dir_ / "probe.jsonl"),
      settings_(run_dir_ / "main" / "setting.ini"),
      run_log_(run_dir_, settings_) {
  support::EnsureDirectory(run_dir_ / "main");
  support::EnsureDirectory(paths_.plugins);
  support::EnsureDirectory(paths_.data);
  run_log_.SetView(&log_);
  // The environment is shared by the whole process, so variables set by an earlier test would
  // otherwise steer this test's probes; each base name is cleared bare and with every probe
  // suffix.
  for (const char* name : {"RUDA_PROBE_ANSWER", "RUDA_PROBE_COMMANDS"}) {
    for (const char* probe : {"", "_probe", "_probe_b", "_probe_c"}) {
      ::unsetenv((std::string(name) + probe).c_str());
    }
  }
  for (const char* probe : {"probe", "probe_b", "probe_c"}) {
    ::unsetenv((std::string("RUDA_PROBE_NAME_") + probe).c_str());
  }
  ::setenv("RUDA_PROBE_FILE", probe_file_.c_str(), 1);

  OperatorCallbacks operator_port;
  // Messages are appended under messages_lock_, the same lock that messages() and ClearMessages()
  // take.
  operator_port.inform = [this](std::string_view text, std::string_view title, Severity icon) {
    std::lock_guard lock(messages_lock_);
    messages_.push_back({std::string(text), std::string(title), icon});
  };
  operator_port.ask = [this](std::string_view, std::string_view) { return ask_answer; };
  operator_port.open = [this](const fs::path& path) { opened.push_back(path); };
  // ask hands back whatever ask_answer holds at the moment of the call, and each restart request
  // increments restarts.
  host_ = std::make_unique<PluginHost>(
      HostServices{run_dir_, bots_, run_log_, settings_, std::move(operator_port),
                   [] { return std::string("0天3时25分"); }, [this] { ++restarts; }, nullptr});
  host_->InstallApiEntry();
}

PluginHostFixture::~PluginHostFixture() {
  // The host goes first, while the run log and its view still exist. The view is then detached
  // because log_ is destroyed before run_log_, which would otherwise keep a dangling pointer.
  host_.reset();
  run_log_.SetView(nullptr);
  ::unsetenv("RUDA_PROBE_FILE");
}

void PluginHostFixture::RecordInProbeDataFolder() {
  // After the switch, records already written to the old file are no longer seen by ProbeCalls.
  probe_file_ = paths_.data / "probe" / "probe.jsonl";
  support::EnsureDirectory(probe_file_.parent_path());
  ::setenv("RUDA_PROBE_FILE", probe_file_.c_str(), 1);
}

fs::path PluginHostFixture::Install(std::string_view target, std::string file) {
  // file may name a subfolder; its parent is created, and an existing copy is overwritten.
  if (file.empty()) file = std::string(target) + ".so";
  const fs::path destination = paths_.plugins / file;
  support::EnsureDirectory(destination.parent_path());
  fs::copy_file(BuiltPlugin(target), destination, fs::copy_options::overwrite_existing);
  return destination;
}

void PluginHostFixture::WriteIni(std::string_view text) {
  support::WriteFileAtomic(paths_.ini, text);
}

std::string PluginHostFixture::ReadIni() const {
  // A missing file reads as empty text.
  return support::FileTextToUtf8(support::ReadFileBytes(paths_.ini).value_or(""));
}

std::string PluginHostFixture::IniValue(std::string_view section, std::string_view key) const {
  return support::IniDocument::Load(paths_.ini).Get(section, key, "<none>");
}

std::vector<ProbeCall> PluginHostFixture::ProbeCalls() const {
  std::vector<ProbeCall> calls;
  std::ifstream in(probe_file_);
  std::string line;
  while (std::getline(in, line)) {
    support::JsonDocument document;
    if (!document.Parse(line)) {
      // A line that is not valid JSON, such as one cut short by a write still in progress, is kept
      // as "<torn>" with the raw line in export_name rather than dropped; a missing file yields no
      // calls at all.
      calls.push_back({"<torn>", line, {}, {}, {}});
      continue;
    }
    calls.push_back({document.GetText("plugin"), document.GetText("export"),
                     document.GetTextList("args"), document.GetText("command"),
                     document.GetText("result")});
  }
  return calls;
}

std::vector<ProbeCall> PluginHostFixture::ProbeCalls(std::string_view export_name) const {
  std::vector<ProbeCall> calls;
  for (ProbeCall& call : ProbeCalls()) {
    // The calls belong to the temporary list returned by ProbeCalls(), so they can be moved out.
    if (call.export_name == export_name) calls.push_back(std::move(call));
  }
  return calls;
}

void PluginHostFixture::ClearProbe() {
  std::error_code error;
  // The error_code overload makes removing an absent file a no-op instead of a throw.
  fs::remove(probe_file_, error);
}

std::vector<Message> PluginHostFixture::messages() const {
  std::lock_guard lock(messages_lock_);
  return messages_;
}

void PluginHostFixture::ClearMessages() {
  std::lock_guard lock(messages_lock_);
  messages_.clear();
}

int PluginHostFixture::AddBot(std::string appid, std::string user_id, int domain) {
  // The secret is derived from the user id, so bots with different ids get different secrets.
  auto record = std::make_shared<accounts::BotRecord>(std::move(appid), "secret-" + user_id, domain,
                                                      accounts::kKindWebSocket);
  record->SetText(accounts::BotText::kUserId, std::move(user_id));
  return bots_.Append(std::move(record));
}

}  // namespace ruda::plugins::testing
