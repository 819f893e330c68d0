#include "dashboard/log_tail.h"

namespace ze::dashboard {

Result<std::vector<std::string>> recentLogLines(const std::string& service, size_t count) {
  (void)service;
  (void)count;
  return fail("no log files: localrun runs without --logs");
}

}  // namespace ze::dashboard
