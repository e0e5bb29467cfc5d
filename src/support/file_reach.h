#pragma once

// The files the host may read, and delete, on behalf of a plug-in that names them (a message
// image, a voice or video file, the delete-after-send flag): only files inside the folders the
// plug-in may itself write. An isolated plug-in's calls carry one; an in-process plug-in's carry
// none and the host reads what it is given, as it always has.
//
// The check is made on what is opened, never on a name checked earlier: the name is opened
// without side effects (O_PATH), the real path of that very inode is compared with the folders,
// and only that inode is read and, when asked, unlinked from the folder it was found in. Symlinks
// and ".." therefore cannot lead out, whether they stand in the name or are swapped in between.
//
// Immutable after construction; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

// What a read through the reach gave.
struct ReachRead {
  std::optional<std::string> bytes;  // empty when refused or unreadable; nothing was deleted then
  bool refused = false;              // true: the file lies outside the reach
  std::string reason;                // why bytes is empty (UTF-8), for the run log
};

class FileReach {
 public:
  // folders: where the plug-in's files may lie. Each is made canonical here; one that does not
  // exist (yet) is left out, so it can never match a later file.
  explicit FileReach(const std::vector<std::filesystem::path>& folders);

  // The bytes of the named regular file when its real path lies inside one of the folders; with
  // delete_after_read the file is then removed from its folder (a failed removal is not an error,
  // as before). A file outside, a directory, a device or a FIFO is neither read nor deleted.
  ReachRead Read(std::string_view name, bool delete_after_read) const;

  // True when the canonical path lies inside one of the folders (or is one of them).
  bool Covers(const std::filesystem::path& canonical) const;

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  std::vector<std::filesystem::path> folders_;  // canonical
};

}  // namespace ruda::support
