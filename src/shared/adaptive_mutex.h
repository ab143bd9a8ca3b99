#pragma once

#include <pthread.h>

namespace quillmesh::shared {

// A mutex for plain data that many threads look at for a moment each: a thread that finds it held
// spins a little before it sleeps, since it is let go sooner than a sleep and a wake-up (two futex
// calls and a switch) take. A Lockable, as std::mutex is; never held across co_await.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t kind;
    pthread_mutexattr_init(&kind);
    pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &kind);
    pthread_mutexattr_destroy(&kind);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace quillmesh::shared
