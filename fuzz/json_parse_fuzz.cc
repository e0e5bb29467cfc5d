// Parse in both modes must never crash, and whatever parses must serialise to JSON that parses
// again in the same mode and serialises to the same text. The account-store flavour must hold the
// same round trip. The input is also used as a path (when it is UTF-8) on a small document, for
// reads and writes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/text.h"

namespace {

using ruda::support::JsonDocument;
using ruda::support::ParseMode;
using ruda::support::StoreDocument;

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

void RoundTrip(std::string_view text, ParseMode mode) {
  JsonDocument doc;
  if (!doc.Parse(text, mode)) {
    if (doc.HasRoot()) Fail("failed parse left a root", text);
    return;
  }
  const std::string json = doc.Serialize();
  if (json.empty()) Fail("parsed document serialised to nothing", text);
  JsonDocument again;
  if (!again.Parse(json, mode)) Fail("serialisation does not parse again", text);
  if (again.Serialize() != json) Fail("serialisation is not stable", text);

  // Reads over whatever shape came out.
  (void)doc.Count("");
  (void)doc.GetTextList("");
  (void)doc.GetIntList("");
  (void)doc.GetText("[0]");
  (void)doc.GetInt("[0]");
  (void)doc.GetBool("[0]");
  (void)doc.Serialize("[0][0]");

  // A copy inserted into itself and into another document serialises to the same text.
  JsonDocument holder;
  holder.Reset();
  if (!holder.SetMember("", "v", doc)) Fail("SetMember failed", text);
  if (holder.Serialize("v") != json) Fail("SetMember copy differs", text);
  if (!holder.SetJson("w", json, mode)) Fail("SetJson of a serialisation failed", text);
  if (holder.Serialize("w") != json) Fail("SetJson copy differs", text);
}

void StoreRoundTrip(std::string_view text) {
  StoreDocument store;
  if (!store.Parse(text)) return;
  const std::string json = store.Serialize();
  StoreDocument again;
  if (!again.Parse(json)) Fail("store serialisation does not parse again", text);
  if (again.Serialize() != json) Fail("store serialisation is not stable", text);
  (void)store.Count("List");
  (void)store.GetText("List[0].appid");
  (void)store.ElementJson("", 0);
}

void PathOps(std::string_view path) {
  JsonDocument doc;
  if (!doc.Parse(R"({"a":{"b":[1,"x",{"c":true}]},"d.e":null,"f":[[]]})")) Fail("fixture", path);
  (void)doc.GetText(path);
  (void)doc.Count(path);
  (void)doc.Serialize(path);
  (void)doc.RemoveAt(path, 0);
  // A written path reads back what was written, unless an index in it means "append".
  bool appends = false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '[' && (i + 1 == path.size() || path[i + 1] == ']' || path[i + 1] == '-')) {
      appends = true;
    }
  }
  if (doc.SetText(path, "v") && !appends && doc.GetText(path) != "v") {
    Fail("written path does not read back", path);
  }
  const std::string json = doc.Serialize();
  JsonDocument again;
  if (!again.Parse(json)) Fail("document after path writes does not parse", path);

  StoreDocument store;
  (void)store.SetText(path, "v");
  (void)store.Push(path, "1");
  (void)store.GetText(path);
  StoreDocument store_again;
  if (!store_again.Parse(store.Serialize())) Fail("store after path writes does not parse", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip(text, ParseMode::kDecode);
  RoundTrip(text, ParseMode::kRaw);
  StoreRoundTrip(text);
  // Texts handed to the document are UTF-8 by contract; invalid bytes would be written as given.
  if (size <= 256 && ruda::support::IsValidUtf8(text)) PathOps(text);
  return 0;
}
