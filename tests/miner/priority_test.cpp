// Lowering a hashing thread's priority touches that thread alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "src/platform/process.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fenk {
namespace {

#ifdef __linux__
// Linux keeps a nice value for each thread, and PRIO_PROCESS with a thread id reads just that one,
// so the caller gets its own value.
int nice_of_this_thread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(LowerThreadPriority, OnlyTheCallingThreadIsLowered) {
  const int before = nice_of_this_thread();
  int lowered = 0;
  int again = 0;
  // The worker writes both results by reference, and join makes them visible to the main thread.
  // 19 is the highest nice value Linux has, thus its lowest priority.
  std::thread worker([&] {
    platform::lower_thread_priority();
    lowered = nice_of_this_thread();
    platform::lower_thread_priority();  // a second call changes nothing
    again = nice_of_this_thread();
  });
  worker.join();
  EXPECT_EQ(lowered, 19);
  EXPECT_EQ(again, 19);
  EXPECT_EQ(nice_of_this_thread(), before);
}
#else
TEST(LowerThreadPriority, ACallReturns) {
  std::thread worker([] { platform::lower_thread_priority(); });
  worker.join();
}
#endif

}  // namespace
}  // namespace fenk
