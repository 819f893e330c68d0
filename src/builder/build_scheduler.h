// Runs one pass of `localbuild` over the repository list: up to `jobs`
// repositories at once, each writing into an output block of its own, the
// blocks printed in list order, each as soon as it and every block before it
// are complete. With one job everything happens on the calling thread, in
// list order, straight on the console, as it always did.
//
// Two entries that work in the same folder (the same repository listed
// twice) never run at once: the later waits for the earlier, in list order,
// so the folder sees what one job would do. And a job is started only while
// the process has descriptors to spare for it (each job holds its child's
// pipes, a pidfd and perhaps spill files): short of them, jobs are held back
// rather than failing with "too many open files".
#pragma once

#include "builder/output_block.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace ze::builder {

class StatusLine;

struct PassSteps {
  // Runs on the calling thread, for each repository in list order: at one
  // job right before its work, at several before any work begins. What must
  // follow list order (ports) is decided here.
  std::function<void(size_t index, OutputBlock& output)> Prepare;
  // The repository's own work; at several jobs on a thread of its own.
  std::function<void(size_t index, OutputBlock& output)> Work;
  // The folder the work of an entry changes; entries with the same folder
  // run one after the other, in list order. Unset, or empty for an entry:
  // it shares its folder with no other.
  std::function<std::string(size_t index)> Folder = {};
};

// `status` (may be null) is erased while a block is printed.
void runPass(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status);

// Counts the descriptors of a pass's jobs against what was free when the
// pass began: a job in progress at `perJob`, and a finished block, until it
// is printed, at what it still holds. A job may start while the count stays
// within `available`, and always when no other job is in progress, so a
// pass goes on whatever the limit.
class DescriptorGate {
 public:
  static constexpr size_t perJob = 8;

  explicit DescriptorGate(size_t available) : available_(available) {}

  // Waits until a job may start, and counts it.
  void enter();
  // The job is done; its block still holds `kept` descriptors.
  void leave(size_t kept);
  // A block that held `kept` descriptors was printed and let them go.
  void released(size_t kept);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t available_;
  size_t running_ = 0;
  size_t held_ = 0;
};

}  // namespace ze::builder
