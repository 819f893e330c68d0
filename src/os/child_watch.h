// Watches one started child until it has ended and both captured streams are
// read to their end (which takes as long as any process the child left behind
// keeps them open). A cancellation met before the child has ended kills it.
#pragma once

#include "os/captured_output.h"
#include "os/error.h"
#include "os/process.h"

#include <optional>

namespace ze::os {

struct ChildOutcome {
  Result<ExitStatus> status = ExitStatus::exited(0);
  bool killedByCancel = false;       // the cancellation's kill reached the child
  std::optional<Error> outputError;  // reading a stream failed
};

ChildOutcome watchChild(Child& child, int cancelFd, CapturedOutput& out, CapturedOutput& err);

}  // namespace ze::os
