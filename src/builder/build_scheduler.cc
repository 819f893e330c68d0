#include "builder/build_scheduler.h"

#include "builder/status_line.h"
#include "os/free_descriptors.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace ze::builder {

namespace {

// Kept free for what the tool opens besides the jobs: the console, the
// status line, a folder walked by a recipe's check.
constexpr size_t reservedDescriptors = 16;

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
  InOrderPrinter(std::vector<CollectedOutput>& blocks, StatusLine* status, DescriptorGate& gate)
      : blocks_(blocks), done_(blocks.size(), false), status_(status), gate_(gate) {}

  void finished(size_t index) {
    std::lock_guard lock(mutex_);
    done_[index] = true;
    if (next_ < done_.size() && !done_[next_]) return;
    if (status_) status_->hide();
    while (next_ < done_.size() && done_[next_]) {
      blocks_[next_].print();
      size_t held = blocks_[next_].descriptorsHeld();
      blocks_[next_] = CollectedOutput();  // what it held is no longer needed
      gate_.released(held);
      ++next_;
    }
    if (status_) status_->resume();
  }

 private:
  std::vector<CollectedOutput>& blocks_;
  std::vector<bool> done_;
  size_t next_ = 0;
  StatusLine* status_;
  DescriptorGate& gate_;
  std::mutex mutex_;
};

// The entries in runs that one job takes whole: the entries of one folder
// together, in list order, the runs in the order of their first entries.
std::vector<std::vector<size_t>> folderRuns(size_t count, const PassSteps& steps) {
  std::vector<std::vector<size_t>> runs;
  std::map<std::string, size_t> runOfFolder;
  for (size_t i = 0; i < count; ++i) {
    std::string folder = steps.Folder ? steps.Folder(i) : std::string();
    if (folder.empty()) {
      runs.push_back({i});
      continue;
    }
    auto [entry, added] = runOfFolder.try_emplace(std::move(folder), runs.size());
    if (added) runs.emplace_back();
    runs[entry->second].push_back(i);
  }
  return runs;
}

// What the jobs may hold between them: what is free now, less a reserve.
size_t descriptorsForJobs() {
  std::optional<size_t> free = os::freeDescriptors();
  if (!free) return std::numeric_limits<size_t>::max();  // not known: not held back
  return *free > reservedDescriptors ? *free - reservedDescriptors : 0;
}

void runConcurrently(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status) {
  std::vector<CollectedOutput> blocks(count);
  for (size_t i = 0; i < count; ++i) steps.Prepare(i, blocks[i]);
  const std::vector<std::vector<size_t>> runs = folderRuns(count, steps);
  DescriptorGate gate(descriptorsForJobs());
  InOrderPrinter printer(blocks, status, gate);
  std::atomic<size_t> nextRun = 0;
  auto worker = [&] {
    for (size_t r = nextRun++; r < runs.size(); r = nextRun++) {
      for (size_t i : runs[r]) {
        gate.enter();
        steps.Work(i, blocks[i]);
        gate.leave(blocks[i].descriptorsHeld());
        printer.finished(i);
      }
    }
  };
  std::vector<std::jthread> threads;
  size_t threadCount = std::min<size_t>(jobs, runs.size());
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

void DescriptorGate::enter() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0 || (running_ + 1) * perJob + held_ <= available_; });
  ++running_;
}

void DescriptorGate::leave(size_t kept) {
  {
    std::lock_guard lock(mutex_);
    --running_;
    held_ += kept;
  }
  changed_.notify_all();
}

void DescriptorGate::released(size_t kept) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, kept);
  }
  changed_.notify_all();
}

void runPass(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status) {
  if (jobs <= 1 || count <= 1) {
    runInOrder(count, steps, status);
    return;
  }
  runConcurrently(count, jobs, steps, status);
}

}  // namespace ze::builder
