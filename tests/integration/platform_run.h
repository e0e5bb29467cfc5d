#pragma once

// A temporary run directory wired to a fake platform: main/setting.ini points the token endpoint,
// the OpenAPI and the CA bundle at the fake (written with `ruda setting set`), and accounts are
// added with `ruda account add`, so the program under test reads the files it writes itself.

#include <string>
#include <vector>

#include "fake_platform.h"
#include "program.h"

namespace ruda::testing {

class PlatformRunDir {
 public:
  explicit PlatformRunDir(fake::FakePlatform& platform);

  const std::filesystem::path& path() const { return dir_.path(); }
  // `ruda setting set KEY VALUE --section SECTION`; true when it succeeded.
  bool Set(const std::string& key, const std::string& value,
           const std::string& section = "setting") const;
  // Registers the app with the fake and adds it with `ruda account add`. domain: "public" or
  // "private"; kind: "websocket" or "webhook".
  bool AddAccount(const std::string& appid, const std::string& secret, const std::string& domain,
                  const std::string& kind = "websocket") const;
  // Arguments of `ruda --headless --dir <this directory>`, plus extra ones.
  std::vector<std::string> HeadlessArgs(const std::vector<std::string>& extra = {}) const;

 private:
  fake::FakePlatform& platform_;
  TempRunDir dir_;
};

}  // namespace ruda::testing
