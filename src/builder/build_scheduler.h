// Runs one pass of `localbuild` over the repository list: up to `jobs`
// repositories at once, each writing into an output block of its own, the
// blocks printed in list order, each as soon as it and every block before it
// are complete. With one job everything happens on the calling thread, in
// list order, straight on the console, as it always did.
#pragma once

#include "builder/output_block.h"

#include <cstddef>
#include <functional>

namespace ze::builder {

class StatusLine;

struct PassSteps {
  // Runs on the calling thread, for each repository in list order: at one
  // job right before its work, at several before any work begins. What must
  // follow list order (ports) is decided here.
  std::function<void(size_t index, OutputBlock& output)> Prepare;
  // The repository's own work; at several jobs on a thread of its own.
  std::function<void(size_t index, OutputBlock& output)> Work;
};

// `status` (may be null) is erased while a block is printed.
void runPass(size_t count, unsigned jobs, const PassSteps& steps, StatusLine* status);

}  // namespace ze::builder
