/*
 * Both ways of locking test the poison flag only once the mutex is held.
 */
#include "tolv/src/poison_mutex.h"

#include "tolv/src/fatal.h"

namespace tolv {

PoisonMutex::Guard PoisonMutex::lock() {
  mutex_.lock();
  Guard guard(this);
  if (is_poisoned()) fatal("poisoned internal lock");
  return guard;
}

Result<PoisonMutex::Guard, StorageError> PoisonMutex::lock_or_poisoned() {
  mutex_.lock();
  // Adopts the locked mutex, so the error return below unlocks it too.
  Guard guard(this);
  if (is_poisoned()) return err(lock_poisoned_error());
  return guard;
}

StorageError lock_poisoned_error() {
  return StorageError::LockPoisoned{SourcePosition{"tolv/src/poison_mutex.cpp", __LINE__, 10}};
}

}  // namespace tolv
