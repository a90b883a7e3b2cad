// The store's reader-writer lock.
#pragma once

#include <pthread.h>

#include "util/thread_annotations.h"

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) ORVOLAN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) ORVOLAN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

namespace orvostore {

// A reader-writer lock that prefers writers: once a writer waits, new
// readers wait behind it, so a steady stream of reads never starves writes
// or the checkpoint.
class CAPABILITY("mutex") RwMutex {
 public:
  RwMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  RwMutex(const RwMutex&) = delete;
  RwMutex& operator=(const RwMutex&) = delete;
  ~RwMutex() { pthread_rwlock_destroy(&lock_); }

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace orvostore
