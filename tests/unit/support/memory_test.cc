// The heap's free pages go back to the system when a thread that armed the release ends, after
// the thread's own later thread-local objects have freed what they held.

#include "support/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sanitizer.h"

namespace ruda::support {
namespace {

constexpr std::size_t kChunk = 64 * 1024;  // below the allocator's mmap threshold: heap memory
constexpr std::size_t kChunks = 512;  // 32 MB

long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every other chunk, held by a thread-local object made after the release was armed: freed at the
// thread's end, as a cached HTTP handle would be. The holes they leave cannot shrink the heap.
struct Holes {
  std::vector<void*> chunks;
  ~Holes() {
    for (void* chunk : chunks) std::free(chunk);
  }
};

// Fills the heap of a fresh thread with touched chunks and ends it; half the chunks outlive the
// thread (returned), half are freed at its end. The growth of the resident size, in KB.
long GrowthOfAThread(bool armed, std::vector<void*>* kept) {
  const long before = ResidentKb();
  std::thread([armed, kept] {
    if (armed) ReleaseFreeMemoryAtThreadExit();
    thread_local Holes holes;
    for (std::size_t i = 0; i < kChunks; ++i) {
      void* chunk = std::malloc(kChunk);
      ASSERT_NE(chunk, nullptr);
      std::memset(chunk, 1, kChunk);
      (i % 2 == 0 ? holes.chunks : *kept).push_back(chunk);
    }
  }).join();
  return ResidentKb() - before;
}

TEST(MemoryTest, AThreadThatArmedTheReleaseGivesBackWhatItsThreadLocalsFreed) {
#if defined(RUDA_SANITIZER_ALLOCATOR) || !defined(__GLIBC__)
  GTEST_SKIP() << "not glibc's allocator";
#endif
  constexpr long kTotalKb = kChunk * kChunks / 1024;
  for (const bool armed : {true, false}) {
    std::vector<void*> kept;
    kept.reserve(kChunks);
    const long growth = GrowthOfAThread(armed, &kept);
    if (armed) {
      EXPECT_LT(growth, kTotalKb * 3 / 4) << "the holes stayed resident";
    } else {
      // Without the release the holes stay: the measure can tell the two apart.
      EXPECT_GT(growth, kTotalKb * 7 / 8);
    }
    for (void* chunk : kept) std::free(chunk);
    ReleaseFreeMemory();
  }
}

}  // namespace
}  // namespace ruda::support
