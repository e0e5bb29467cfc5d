#include "support/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ruda::support {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ReleaseFreeMemoryAtThreadExit() {
  // Thread-local objects are destroyed in the reverse order of their construction, so this one,
  // made first, goes last.
  struct Release {
    ~Release() { ReleaseFreeMemory(); }
  };
  thread_local Release release;
  static_cast<void>(release);
}

}  // namespace ruda::support
