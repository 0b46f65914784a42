/*
 * Runs a loop's items on its caller and on any idle pool threads, which all claim indexes from one
 * shared atomic counter. The Loop lives on the caller's stack, and the queue holds only a pointer
 * to it. parallel_for therefore removes that pointer and waits for the helper count to reach zero
 * before it returns.
 */
#include "src/lib/worker_pool.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "src/platform/process.h"

namespace fenk {

struct WorkerPool::Loop {
  size_t count = 0;
  const std::function<bool(size_t)>* item = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  unsigned helpers = 0;  // pool threads inside run_items for this loop; guarded by mutex_
};

WorkerPool::WorkerPool(unsigned threads) {
  // Counting starts at 1 because the caller is a worker too; 0 or 1 starts no threads.
  for (unsigned i = 1; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error&) {
      break;  // work with the threads that did start
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::process() {
  static WorkerPool pool(platform::processor_count());
  return pool;
}

void WorkerPool::run_items(Loop& loop) {
  while (!loop.stop.load(std::memory_order_relaxed)) {
    // Each index goes to one thread only; next may run past count.
    const size_t i = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= loop.count) return;
    if (!(*loop.item)(i)) loop.stop.store(true, std::memory_order_relaxed);
  }
}

void WorkerPool::unqueue(Loop* loop) {
  auto it = std::find(queue_.begin(), queue_.end(), loop);
  if (it != queue_.end()) queue_.erase(it);
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Loop* loop = queue_.back();
    // Counted before the mutex is released, so the caller cannot return and destroy the loop while
    // this thread uses it.
    ++loop->helpers;
    lock.unlock();
    run_items(*loop);
    lock.lock();
    unqueue(loop);  // nothing left to claim: later helpers would only spin on it
    if (--loop->helpers == 0) loop_done_.notify_all();
  }
}

bool WorkerPool::parallel_for(size_t count, const std::function<bool(size_t)>& item) {
  Loop loop;
  loop.count = count;
  loop.item = &item;
  if (threads_.empty() || count <= 1) {
    run_items(loop);
  } else {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&loop);
    }
    work_ready_.notify_all();
    run_items(loop);
    std::unique_lock lock(mutex_);
    // Once unqueued under the mutex, the loop gains no new helpers, so the count can only fall.
    unqueue(&loop);
    loop_done_.wait(lock, [&] { return loop.helpers == 0; });
  }
  return !loop.stop.load(std::memory_order_relaxed);
}

}  // namespace fenk
