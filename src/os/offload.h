// A thread that makes slow system calls for the supervising loop, so that
// the loop collects the ends of its children while the calls are made. A
// stop pass sends thousands of signals, each of which wakes its receiver,
// and the ends that follow close thousands of pipes, each of which frees
// the pipe's buffers and inode: on the loop's thread alone these came to
// about half of a stop of 2000 services.
//
// Jobs run one at a time, in the order given, so a pass's SIGKILL never
// overtakes its SIGTERM. A job must not block and must not log: the loop's
// logger is the loop's own. Where no thread can be had (a process limit),
// a job runs on the caller's thread.
#pragma once

#include "os/unique_fd.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ze::os {

class Offload {
 public:
  using Job = std::function<void()>;

  Offload() = default;
  // Runs what is queued, then ends the thread.
  ~Offload();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // The thread starts with the first job, not before: a process with a
  // second thread waits for an RCU grace period each time its descriptor
  // table grows (see reserveDescriptorTable in os/free_descriptors.h).
  void run(Job job);
  // On the thread once it runs and keeps up; else here: one close costs
  // less than a thread's start, and a thread that lags behind holds up
  // whoever waits for it. A sleeping thread is not woken for it: a caller
  // that closes many calls wake() once after them, rather than paying a
  // futex call for each.
  void close(UniqueFd fd);
  // Wakes the thread for what close() queued.
  void wake();
  // Whether the thread runs: work given to it from now on must go to it, to
  // keep its order.
  bool started();
  // Returns once every job given so far has run.
  void drain();

 private:
  // Releases `lock`, which holds mutex_, and wakes the thread if it sleeps
  // while jobs are queued.
  void release(std::unique_lock<std::mutex>& lock);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;  // a job is queued, or the thread is to end
  std::condition_variable idle_;  // the queue is empty and no job runs
  std::deque<Job> jobs_;
  bool running_ = false;  // a job is under way on the thread
  bool waiting_ = false;  // the thread sleeps on wake_: a push must notify
  bool ending_ = false;
  bool inline_ = false;  // no thread could be had
  std::thread thread_;
};

}  // namespace ze::os
