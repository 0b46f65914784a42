/*
 * Answers questions about processors and memory through Win32 and lowers the calling thread's
 * priority.
 */
#include "src/platform/process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

namespace fenk::platform {

unsigned processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // GetActiveProcessorCount gives 0 on failure, which becomes 1 so that callers have a usable
  // count.
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

void lower_thread_priority() {
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

uint64_t peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<uint64_t>(counters.PeakWorkingSetSize);
}

}  // namespace fenk::platform
