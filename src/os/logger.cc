#include "os/logger.h"

#include "os/console.h"

#include <ctime>
#include <utility>

namespace ze::os::logger {

namespace {

std::function<void(std::string)> sink;
// What logLines hands a sink at once at most, in whole lines: a pass over
// thousands of children makes a few writes rather than one a child.
constexpr size_t sinkBlock = 64 << 10;

// The stamp of the current second, made once a second on each thread: a
// stop of thousands of services logs thousands of lines within it.
std::string_view stampOf(std::time_t now) {
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  thread_local size_t length = 0;
  if (now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  return {stamp, length};
}

}  // namespace

std::string formatLine(std::string_view message) {
  std::string_view stamp = stampOf(std::time(nullptr));
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line += stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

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
