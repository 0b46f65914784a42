// A data-parallel worker pool: loops of independent items spread over a fixed set of threads.
//
// A caller of `parallel_for` runs items of its own loop while it waits and never an item of another
// loop, so loops may nest (an item may start a loop of its own) without deadlock, and a caller that
// holds a lock never runs somebody else's long item. Idle threads help the most recently started loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenk {

class WorkerPool {
 public:
  // A pool of `threads` counting the waiting caller as one: it starts threads − 1 threads. Threads that
  // fail to start are left out; with none, every loop runs inline on its caller.
  explicit WorkerPool(unsigned threads);
  // Stops and joins the threads. Requires: no loop is running.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that run items, the caller included.
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs item(i) for every i below `count`, in any order and on any of the pool's threads, and
  // returns when all begun items have ended. An item returning false sets the loop's shared stop
  // flag: items not yet begun are skipped. Returns true when every item ran and returned true.
  bool parallel_for(size_t count, const std::function<bool(size_t)>& item);

  // The process-wide pool: one thread per logical processor, built at the first call.
  static WorkerPool& process();

 private:
  struct Loop;
  void run_worker();
  // Runs items of `loop` until none is left or the loop is stopped.
  static void run_items(Loop& loop);
  // Requires: mutex_ held.
  void unqueue(Loop* loop);

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a loop was queued, or the pool is stopping
  std::condition_variable loop_done_;   // a helper left a loop
  std::vector<Loop*> queue_;            // loops with items left; guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace fenk
