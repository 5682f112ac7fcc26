// SPDX-License-Identifier: GPL-3.0-or-later
// WorkerPool: a bounded set of threads that run queued tasks (private to the page service).
//
// Threads are started when tasks wait and no thread is free, up to max_threads, and end after
// idle_time without work. At most max_queued tasks wait; Submit refuses more, so that a client
// cannot make the process start a thread or hold memory per call. Every member may be called
// from any thread; tasks must not throw.
#ifndef ZR_SERVER_PAGES_WORKER_POOL_H_
#define ZR_SERVER_PAGES_WORKER_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zr {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, size_t max_queued,
             std::chrono::milliseconds idle_time = std::chrono::seconds(10));
  // Waits for the queued and running tasks, then ends every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues |task|. Returns false (nothing queued) when max_queued tasks already wait, or after
  // Shutdown.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Waits until no task is queued or running.
  void WaitIdle();
  // Refuses new tasks, runs what is queued and ends every thread.
  void Shutdown();
  // Threads started and not yet ended.
  size_t threads() const;

 private:
  void Work();

  const size_t max_threads_;
  const size_t max_queued_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex lock_;
  std::condition_variable work_;  // a task was queued, or shutdown
  std::condition_variable idle_;  // a task finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that left Work and wait to be joined
  size_t live_ = 0;                     // threads inside Work
  size_t free_ = 0;                     // threads inside Work waiting for a task
  size_t running_ = 0;                  // tasks running
  bool shutdown_ = false;
};

}  // namespace zr

#endif  // ZR_SERVER_PAGES_WORKER_POOL_H_
