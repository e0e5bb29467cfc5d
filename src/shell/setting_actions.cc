/*
 * Implements SettingActions over the setting table. Each call looks the key up with FindSetting,
 * refuses unknown keys and secrets with texts for the operator, and checks values with
 * SettingAccepts before it touches the file through the Settings it holds. List merges the table
 * with the stored document, and Check walks the stored document against the table. Fix texts are
 * built as commands that can be pasted, through ShellWord and SectionOption.
 */
#include "shell/setting_actions.h"

#include <cerrno>

#include "support/files.h"
#include "support/ini.h"
#include "support/strings.h"

namespace ruda::shell {
namespace {

using support::SettingEntry;

// Quoted adds single quotes without escaping anything, so it is only for messages; ShellWord
// builds the text meant for a shell.
std::string Quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

// A word as a shell reads it back unchanged: bare when it is plain, else in single quotes.
std::string ShellWord(std::string_view word) {
  // An empty word starts as not plain, so it comes back as ''. Bytes at or above 0x80 count as
  // safe, which keeps non-ASCII keys bare.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
        std::string_view("_-./:@%+=,").find(static_cast<char>(c)) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Inside single quotes only the quote itself is special, so each ' becomes '\'' (close, escaped
  // quote, reopen). Example: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// " --section S", or nothing for the section the commands take when none is given.
std::string SectionOption(std::string_view section) {
  // The default section is matched ignoring case, so a key of that section gets no --section in a
  // suggested command.
  if (support::EqualsIgnoreCase(section, support::kSettingSection)) return {};
  return " --section " + ShellWord(section);
}

// Example: key k of the default section with value v gives "ruda setting set k v".
std::string SetCommand(const SettingEntry& entry, std::string_view value) {
  return "ruda setting set " + ShellWord(entry.key) + " " + ShellWord(value) +
         SectionOption(entry.section);
}

// The refusal of a key the table does not have in that section; it names the section that has
// one, since the usual slip is a forgotten --section.
ActionResult UnknownKey(std::string_view key, std::string_view section) {
  // Example: key x asked in section s, with x found in section t, reads "unknown key 'x' in
  // section 's': it is in section 't' (--section t)". The section after --section is not
  // shell-quoted.
  std::string text = "unknown key " + Quoted(key) + " in section " + Quoted(section);
  if (const SettingEntry* elsewhere = support::FindSettingInAnySection(key)) {
    text += ": it is in section " + Quoted(elsewhere->section) + " (--section " +
            std::string(elsewhere->section) + ")";
  }
  return ActionResult::Fail(FailureKind::kNotFound, std::move(text));
}

ActionResult SecretRefused(const SettingEntry& entry, std::string_view what) {
  return ActionResult::Fail(FailureKind::kRefused,
                            Quoted(entry.key) + " of section " + Quoted(entry.section) + " is " +
                                std::string(what) + ": edit main/setting.ini");
}

std::string TakesText(const SettingEntry& entry) {
  return Quoted(entry.key) + " takes " + std::string(support::AcceptedText(entry.kind));
}

}  // namespace

// The secret test comes before settings_.Get, so a secret's value is never read for the answer.
ActionValue<std::string> SettingActions::Get(std::string_view key, std::string_view section) const {
  const SettingEntry* entry = support::FindSetting(section, key);
  if (entry != nullptr && entry->secret) return {SecretRefused(*entry, "never shown"), {}};
  std::string value = settings_.Get(key, section);
  // A misspelt key would otherwise read as an empty value; one written by hand still reads.
  if (entry == nullptr && value.empty()) return {UnknownKey(key, section), {}};
  return {ActionResult::Ok(), std::move(value)};
}

ActionResult SettingActions::Set(std::string_view key, std::string_view value,
                                 std::string_view section) const {
  // The checks run in order: unknown key, then secret, then value. A secret's value is therefore
  // never validated or echoed in a refusal.
  const SettingEntry* entry = support::FindSetting(section, key);
  // A misspelt key would be written and then never read.
  if (entry == nullptr) return UnknownKey(key, section);
  if (entry->secret) {
    return SecretRefused(*entry, "not taken from a command line, which the process list shows");
  }
  if (!support::SettingAccepts(*entry, value)) {
    // The refused value is quoted back, e.g. "'k' takes ACCEPTED, not 'abc'".
    return ActionResult::Fail(FailureKind::kInvalid, TakesText(*entry) + ", not " + Quoted(value));
  }
  // The first write into a fresh run directory makes its main/ (reading commands make nothing).
  support::EnsureDirectory(settings_.file().parent_path());
  // Writes under the table's key and section rather than the text the caller passed.
  if (!settings_.Set(entry->key, value, entry->section)) {
    // errno is copied at once, before any other call can change it, so CannotWriteText reports the
    // cause of this write's failure.
    const int error = errno;
    return ActionResult::Fail(FailureKind::kIo, support::CannotWriteText(settings_.file(), error));
  }
  return ActionResult::Ok();
}

// Resolves the id to its table key and section, then goes through the same checks as the text
// form.
ActionResult SettingActions::Set(support::SettingId id, std::string_view value) const {
  const SettingEntry& entry = support::Setting(id);
  return Set(entry.key, value, entry.section);
}

ActionValue<std::vector<SettingRow>> SettingActions::List(std::string_view section) const {
  // An empty section means every section; any other section must be one the table has.
  if (!section.empty() && !support::IsSettingSection(section)) {
    return {ActionResult::Fail(FailureKind::kNotFound, "unknown section " + Quoted(section) +
                                                           "; the sections are " +
                                                           support::SettingSectionList()),
            {}};
  }
  // The file is read once, so every row comes from the same snapshot.
  const support::IniDocument stored = settings_.Stored();
  std::vector<SettingRow> rows;
  for (const SettingEntry& entry : support::SettingTable()) {
    if (!section.empty() && !support::EqualsIgnoreCase(entry.section, section)) continue;
    // Each row starts as the table default with stored false. A stored value, even an empty one,
    // replaces the default and sets stored.
    SettingRow row{&entry, std::string(entry.default_value), false};
    if (std::optional<std::string> value = stored.Get(entry.section, entry.key)) {
      row.stored = true;
      row.value = std::move(*value);
    }
    // A secret never shows its text. It shows kSecretShown when stored and not empty, otherwise
    // "", even when the table has a default.
    if (entry.secret) row.value = row.stored && !row.value.empty() ? kSecretShown : "";
    rows.push_back(std::move(row));
  }
  return {ActionResult::Ok(), std::move(rows)};
}

std::string ProblemSubject(const SettingProblem& problem) {
  // Example: section "s" and key "k" give "[s] k"; an empty key gives "[s]" with no trailing
  // space.
  return "[" + problem.section + "]" + (problem.key.empty() ? "" : " ") + problem.key;
}

// Problems follow the order of Sections() and Keys(). An unread section gives one problem, and its
// keys are not examined.
ActionValue<std::vector<SettingProblem>> SettingActions::Check() const {
  const support::IniDocument stored = settings_.Stored();
  std::vector<SettingProblem> problems;
  for (const std::string& section : stored.Sections()) {
    if (!support::IsSettingSection(section)) {
      problems.push_back({section, "", "section " + Quoted(section) + " is not read",
                          "remove it from main/setting.ini"});
      continue;
    }
    for (const std::string& key : stored.Keys(section)) {
      const SettingEntry* entry = support::FindSetting(section, key);
      if (entry == nullptr) {
        const SettingEntry* elsewhere = support::FindSettingInAnySection(key);
        problems.push_back(
            {section, key, Quoted(key) + " is not read in section " + Quoted(section),
             elsewhere != nullptr ? "move it to section " + Quoted(elsewhere->section)
                                  : "remove it, or correct its spelling"});
        continue;
      }
      // value_or("") checks a missing value as the empty text.
      const std::string value = stored.Get(section, key).value_or("");
      if (support::SettingAccepts(*entry, value)) continue;
      SettingProblem problem{std::string(entry->section), std::string(entry->key),
                             TakesText(*entry), ""};
      // For a secret, the stored value is left out of both texts, and the fix points at the file
      // rather than a command, since Set refuses secrets.
      if (entry->secret) {
        problem.problem += "; the stored value is not one";
        problem.fix = "edit main/setting.ini";
      } else {
        problem.problem += ", not " + Quoted(value);
        // The fix offers the default as a command, e.g. "ruda setting set k DEFAULT", with
        // --section only outside the default section.
        problem.fix = "set it to " + std::string(support::AcceptedText(entry->kind)) +
                      ", or back to its default: " + SetCommand(*entry, entry->default_value);
      }
      problems.push_back(std::move(problem));
    }
  }
  return {ActionResult::Ok(), std::move(problems)};
}

}  // namespace ruda::shell
