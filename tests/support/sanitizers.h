// sanitizers.h: which sanitizer this test is built with, for the few tests
// whose plan a sanitizer changes (its own allocator, its handling of signals).
#pragma once

#if defined(__SANITIZE_THREAD__)
#define KU_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KU_THREAD_CHECKED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(KU_THREAD_CHECKED)
#define KU_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KU_SANITIZED 1
#endif
#endif
