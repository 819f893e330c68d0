#include "os/logger.h"

#include "os/console.h"

#include <ctime>
#include <utility>

namespace ze::os::logger {

std::string formatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

namespace {
std::function<void(std::string)> sink;
// What logLines hands a sink at once at most, in whole lines: a pass over
// thousands of children makes a few writes rather than one a child.
constexpr size_t sinkBlock = 64 << 10;
}  // namespace

void setSink(std::function<void(std::string line)> newSink) { sink = std::move(newSink); }

void log(std::string_view message) {
  if (sink)
    sink(formatLine(message));
  else
    console::writeErr(formatLine(message));
}

void logLines(const std::vector<std::string>& messages) {
  std::string lines;
  for (const auto& message : messages) {
    lines += formatLine(message);
    if (sink && lines.size() >= sinkBlock) sink(std::exchange(lines, {}));
  }
  if (lines.empty()) return;
  if (sink)
    sink(std::move(lines));
  else
    console::writeErr(lines);
}

}  // namespace ze::os::logger
