// Arbitrary bytes as main/user.json, the account store a person may edit by hand: reading it (as
// the file, GBK, and as text) must never crash or hang; a store that reads must format to text
// that reads to the same accounts, and formatting that again gives the same text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <string_view>

#include "accounts/account_store.h"
#include "accounts/secret_codec.h"

namespace {

using namespace ruda::accounts;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AccountStore* store = [] {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("ruda_fuzz_account_store_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return new AccountStore(folder / "user.json", SecretCodec(0x5A, "fuzz-key"));
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(store->file(), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  (void)store->Read();
  const auto accounts = store->Parse(input);
  if (!accounts) return 0;
  const std::string text = store->Format(*accounts);
  const auto again = store->Parse(text);
  Check(again.has_value(), "formatted store does not read again");
  Check(*again == *accounts, "formatted store reads to other accounts");
  Check(store->Format(*again) == text, "formatted store is not stable");
  return 0;
}
