// Arbitrary bytes from the server, read in pieces whose sizes come from the input: the frame reader
// must never crash, hang or overrun, must hand out nothing after a close or an error, and must
// give the same items whatever the read sizes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/frame_reader.h"

namespace {

using ruda::gateway::FrameReader;

std::vector<std::string> Items(const uint8_t* data, size_t size, size_t chunk) {
  FrameReader reader(4096);
  std::vector<std::string> items;
  bool ended = false;
  size_t at = 0;
  while (at < size) {
    size_t room = 0;
    char* into = reader.Prepare(&room);
    const size_t n = std::min({room, chunk, size - at});
    std::memcpy(into, data + at, n);
    reader.Commit(n);
    at += n;
    for (auto item = reader.Next(); item.kind != FrameReader::Kind::kNeedMore;
         item = reader.Next()) {
      if (ended) {
        std::fprintf(stderr, "an item after the end\n");
        std::abort();
      }
      ended = item.kind == FrameReader::Kind::kClose || item.kind == FrameReader::Kind::kError;
      items.push_back(std::to_string(static_cast<int>(item.kind)) + ":" +
                      std::to_string(static_cast<int>(item.code)) + ":" + std::string(item.payload));
    }
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 17;
  if (Items(data + 1, size - 1, chunk) != Items(data + 1, size - 1, size)) {
    std::fprintf(stderr, "the items depend on the read sizes\n");
    std::abort();
  }
  return 0;
}
