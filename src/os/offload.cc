#include "os/offload.h"

#include <system_error>
#include <utility>

namespace ze::os {

namespace {

// A close finds this many jobs queued at most: beyond, the thread lags behind
// the caller, and the caller closes the descriptor itself. At the end of a
// stop both then close side by side, and the caller waits for no backlog.
constexpr size_t closesAhead = 32;

}  // namespace

Offload::~Offload() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Offload::run(Job job) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable() && !inline_) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  if (inline_) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  release(lock);
}

void Offload::close(UniqueFd fd) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable() || jobs_.size() >= closesAhead) return;  // `fd` closes here
  jobs_.emplace_back([fd = fd.release()] { (void)::close(fd); });
}

void Offload::wake() {
  std::unique_lock lock(mutex_);
  release(lock);
}

// A busy thread finds the queue by itself: a notify then would be a futex
// call for nothing.
void Offload::release(std::unique_lock<std::mutex>& lock) {
  bool notify = waiting_ && !jobs_.empty();
  lock.unlock();
  if (notify) wake_.notify_one();
}

bool Offload::started() {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void Offload::drain() {
  wake();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void Offload::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      idle_.notify_all();
      if (ending_) return;
      waiting_ = true;
      wake_.wait(lock, [this] { return !jobs_.empty() || ending_; });
      waiting_ = false;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next job runs
    lock.lock();
    running_ = false;
  }
}

}  // namespace ze::os
