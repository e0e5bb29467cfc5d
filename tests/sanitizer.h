#pragma once

// RUDA_SANITIZER_ALLOCATOR is defined in a build with AddressSanitizer or ThreadSanitizer.
// A sanitizer brings its own allocator, which neither keeps nor releases pages as glibc's does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RUDA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUDA_SANITIZER_ALLOCATOR 1
#endif
#endif
