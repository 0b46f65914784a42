// Facts about the running process and its machine.
#pragma once

#include <cstdint>

namespace fenk::platform {

// The number of logical processors the system reports; at least 1.
unsigned processor_count();

// Lowers the calling thread (only it) to the system's lowest scheduling priority: nice 19 on POSIX
// systems, THREAD_PRIORITY_LOWEST on Windows. A refusal is ignored.
void lower_thread_priority();

// The largest resident memory this process has used so far, in bytes; 0 when the system does not say.
uint64_t peak_memory_bytes();

}  // namespace fenk::platform
