// Lock annotations that clang checks with -Wthread-safety (the clang builds
// turn it on); other compilers ignore them. Use them with orvolan::Mutex
// (util/mutex.h): the standard mutex carries no annotation.
#pragma once

#if defined(__clang__)
#define ORVOLAN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVOLAN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVOLAN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVOLAN_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with the mutex held.
#define GUARDED_BY(x) ORVOLAN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVOLAN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVOLAN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVOLAN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function must be called with the mutex held (and keeps it).
#define REQUIRES(...) ORVOLAN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVOLAN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVOLAN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVOLAN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function must be called without the mutex (it takes it itself).
#define EXCLUDES(...) ORVOLAN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVOLAN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVOLAN_THREAD_ANNOTATION(no_thread_safety_analysis)
