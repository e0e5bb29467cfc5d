#pragma once

// The process's heap: giving freed pages back to the system.

namespace ruda::support {

// Returns the allocator's free pages to the system, in every arena. After a burst of short-lived
// allocations (logins: TLS handshakes, certificate stores, token and gateway replies) the freed
// memory otherwise stays resident in the arenas of the threads that made it. The walk takes each
// arena's lock in turn (well under a millisecond for a few MB of heap): call it off the receive
// path, after such a burst, not per event.
void ReleaseFreeMemory();

// Arms a release for the end of the calling thread, after every thread-local object made later
// (a cached HTTP handle with its connection and certificate store) has been destroyed. For
// short-lived threads that do such work: a login, a bot-information fetch.
void ReleaseFreeMemoryAtThreadExit();

}  // namespace ruda::support
