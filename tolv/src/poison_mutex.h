// A mutex that remembers when a holder stopped while holding it (its guard was released by stack
// unwinding). Later holders either stop the program or, at the few places the engine reports it, get
// StorageError::LockPoisoned.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "tolv/src/error.h"
#include "tolv/src/result.h"

namespace tolv {

class PoisonMutex {
 public:
  // Holds the mutex until released. Move-only.
  class Guard {
   public:
    explicit Guard(PoisonMutex* m) : m_(m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (m_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mutex_.unlock();
    }

   private:
    PoisonMutex* m_;
    int exceptions_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex. A poisoned mutex stops the program.
  Guard lock();
  // Waits for the mutex; a poisoned one is released again and reported as StorageError::LockPoisoned.
  Result<Guard, StorageError> lock_or_poisoned();
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// The error of a poisoned lock. Built in one place, so every such error carries the same position.
StorageError lock_poisoned_error();

// Whether the calling thread is being torn down (its stack unwinds), so that releasing work is skipped.
inline bool thread_is_unwinding() {
  return std::uncaught_exceptions() > 0;
}

}  // namespace tolv
