#include "src/platform/process.h"

#include <sys/resource.h>
#include <unistd.h>

namespace fenk::platform {

unsigned processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

void lower_thread_priority() {
#ifdef __linux__
  // Linux keeps a nice value per thread; the thread id names this one alone.
  const id_t self = static_cast<id_t>(gettid());
#else
  const id_t self = 0;  // systems with one nice value per process lower the whole process
#endif
  (void)setpriority(PRIO_PROCESS, self, 19);
}

uint64_t peak_memory_bytes() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

}  // namespace fenk::platform
