#include "builder/build_scheduler.h"

#include "builder/status_line.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ze::builder {

namespace {

void runInOrder(size_t count, const PassSteps& steps, StatusLine* status) {
  ConsoleOutput console(status);
  for (size_t i = 0; i < count; ++i) {
    steps.Prepare(i, console);
    steps.Work(i, console);
  }
}

// The finished blocks, printed as soon as no earlier one is missing.
class InOrderPrinter {
 public:
  InOrderPrinter(std::vector<CollectedOutput>& blocks, StatusLine* status)
      : blocks_(blocks), done_(blocks.size(), false), status_(status) {}

  void finished(size_t index) {
    std::lock_guard lock(mutex_);
    done_[index] = true;
    if (next_ < done_.size() && !done_[next_]) return;
    if (status_) status_->hide();
    while (next_ < done_.size() && done_[next_]) {
      blocks_[next_].print();
      blocks_[next_] = CollectedOutput();  // what it held is no longer needed
      ++next_;
    }
    if (status_) status_->resume();
  }

 private:
  std::vector<CollectedOutput>& blocks_;
  std::vector<bool> done_;
  size_t next_ = 0;
  StatusLine* status_;
  std::mutex mutex_;
};

void runConcurrently(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status) {
  std::vector<CollectedOutput> blocks(count);
  for (size_t i = 0; i < count; ++i) steps.Prepare(i, blocks[i]);
  InOrderPrinter printer(blocks, status);
  std::atomic<size_t> nextIndex = 0;
  auto worker = [&] {
    for (size_t i = nextIndex++; i < count; i = nextIndex++) {
      steps.Work(i, blocks[i]);
      printer.finished(i);
    }
  };
  std::vector<std::jthread> threads;
  size_t threadCount = std::min<size_t>(jobs, count);
  for (size_t t = 0; t < threadCount; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer jobs at once, but the work still gets done
    }
  }
  if (threads.empty()) worker();
}

}  // namespace

void runPass(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status) {
  if (jobs <= 1 || count <= 1) {
    runInOrder(count, steps, status);
    return;
  }
  runConcurrently(count, jobs, steps, status);
}

}  // namespace ze::builder
