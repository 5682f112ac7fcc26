// SPDX-License-Identifier: GPL-3.0-or-later
// The jobs of zrsearchprovider's D-Bus calls, run one after the other on a thread of their own,
// so that the main loop keeps taking calls while the server answers a search.
//
// A job is called with |skip| true when it is to be answered without its work: a search job when
// a newer search job is waiting behind it (the user typed on, so its answer would be thrown
// away), and every job still waiting when the Worker is destroyed. Other jobs are never skipped.
// Jobs run in the order they were posted.
//
// Threads: Post and Idle may be called from any thread; jobs run on the worker's thread. The
// destructor waits for the running job and answers the waiting ones (skipped) before it returns.
#ifndef ZRSEARCHPROVIDER_WORKER_H_
#define ZRSEARCHPROVIDER_WORKER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zr {

class Worker {
 public:
  using Job = std::function<void(bool skip)>;

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues |job|; |search| marks the jobs that a newer search makes pointless.
  void Post(Job job, bool search);
  // Whether no job runs or waits.
  bool Idle();

 private:
  struct Entry {
    Job job;
    bool search;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Entry> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace zr

#endif  // ZRSEARCHPROVIDER_WORKER_H_
