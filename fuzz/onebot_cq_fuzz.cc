// A OneBot message from a client is hostile text: the CQ-string reader must take any input, and
// what it reads must survive the way back. The input is also read as platform content (the other
// direction of the bridge).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "onebot/platform_content.h"
#include "onebot/segment.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace ruda::onebot;

  // Escaping is undone exactly, in and outside values.
  for (const bool in_value : {false, true}) {
    if (UnescapeCq(EscapeCq(input, in_value), in_value) != input) {
      Fail("escaped text does not unescape to itself", input);
    }
  }

  // Whatever the reader makes of the input is written as a CQ string that reads back the same,
  // and that string is stable.
  const Message message = ParseCqString(input);
  const std::string written = ToCqString(message);
  const Message again = ParseCqString(written);
  if (ToCqString(again) != written) Fail("CQ string is not stable", input);
  (void)ToArrayJson(message);

  // Platform content, with no attachments.
  const Message content =
      FromPlatformContent(input, {}, [](std::string_view id) { return std::string(id); });
  (void)ToCqString(content);
  return 0;
}
