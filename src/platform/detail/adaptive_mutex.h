// Private to the platform layer: a mutex for short holds by many threads at once.
#pragma once

#include <pthread.h>

namespace qel::platform::detail {

// Spins for a moment before it sleeps when it finds the lock taken (the C library's adaptive
// kind). Meant for locks held for a few hundred nanoseconds by threads that serve calls side by
// side: a plain mutex sleeps at once there, and the sleep with its wake-up costs a hundred times
// the hold. Usable with std::lock_guard and std::unique_lock.
class adaptive_mutex {
 public:
  adaptive_mutex() = default;
  adaptive_mutex(const adaptive_mutex&) = delete;
  adaptive_mutex& operator=(const adaptive_mutex&) = delete;
  ~adaptive_mutex() { ::pthread_mutex_destroy(&mutex_); }

  void lock() { ::pthread_mutex_lock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

}  // namespace qel::platform::detail
