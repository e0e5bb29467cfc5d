#pragma once

// The setting actions every front end calls: get, set (checked against the key's validator),
// list and check, over main/setting.ini through the setting table. The command line calls them on
// the run directory's file or, through the control socket, inside the running host; the desktop's
// settings page saves through Set. Texts are for the operator and name the key and what it
// accepts; a secret value is never part of one.
//
// Any thread: each call reads or writes the file as Settings does (atomic replace); nothing is
// held between calls.

#include <string>
#include <string_view>
#include <vector>

#include "shell/action_result.h"
#include "support/settings.h"

namespace ruda::shell {

// One key as the list shows it.
struct SettingRow {
  const support::SettingEntry* entry = nullptr;
  std::string value;    // the stored text, or the default when the file does not hold the key;
                        // for a secret kSecretShown when stored and not empty, else ""
  bool stored = false;  // the file holds the key
};
inline constexpr std::string_view kSecretShown = "(hidden)";

// A stored key the table refuses: a value its validator does not accept, a key that lives in
// another section, or a key or section that nothing reads.
struct SettingProblem {
  std::string section;
  std::string key;      // empty for a whole section
  std::string problem;  // what is wrong
  std::string fix;      // what to do about it, a command where one does it
};

// "[section] key", or "[section]" for a whole section: how a problem names what it is about.
std::string ProblemSubject(const SettingProblem& problem);

class SettingActions {
 public:
  explicit SettingActions(const support::Settings& settings) : settings_(settings) {}

  // The value of section/key: stored, or the table default. A key the table does not know reads
  // only when the file holds it (kNotFound otherwise, naming the section that has such a key);
  // a secret is refused (kRefused).
  ActionValue<std::string> Get(std::string_view key,
                               std::string_view section = support::kSettingSection) const;
  // Stores value when the key's validator accepts it. kNotFound for a key the table does not
  // know (naming the section that has it), kInvalid saying what is accepted, kRefused for a
  // secret (a command line shows in the process list), kIo with the reason the file could not be
  // written.
  ActionResult Set(std::string_view key, std::string_view value,
                   std::string_view section = support::kSettingSection) const;
  ActionResult Set(support::SettingId id, std::string_view value) const;
  // Every key of the table, or of one section when section is not empty (kNotFound for a section
  // the table does not have), in table order.
  ActionValue<std::vector<SettingRow>> List(std::string_view section = {}) const;
  // Every problem of the stored file, in file order; none for a missing file.
  ActionValue<std::vector<SettingProblem>> Check() const;

 private:
  const support::Settings& settings_;
};

}  // namespace ruda::shell
