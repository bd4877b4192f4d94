#pragma once
// Whether this build runs under a sanitizer whose runtime brings its own allocator (and its own
// operator new): VELUNOR_ADDRESS_SANITIZER and VELUNOR_THREAD_SANITIZER, 1 or 0, for GCC's and
// clang's ways of saying so.

#if defined(__SANITIZE_ADDRESS__)
#define VELUNOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELUNOR_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VELUNOR_ADDRESS_SANITIZER
#define VELUNOR_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VELUNOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELUNOR_THREAD_SANITIZER 1
#endif
#endif
#ifndef VELUNOR_THREAD_SANITIZER
#define VELUNOR_THREAD_SANITIZER 0
#endif
