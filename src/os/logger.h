// The shared logger: one line per message on standard error, prefixed with
// the local date and time ("2026/01/31 23:59:59 message"). A newline is added
// unless the message ends with one. Lines from several threads never mix.
#pragma once

#include <fmt/format.h>

#include <functional>

#include <string>
#include <string_view>
#include <vector>

namespace ze::os::logger {

void log(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log(fmt::format(format, std::forward<Args>(args)...));
}

// The lines of several messages, in order, for a pass that logs a line per
// child: without a sink in one write; with one, in blocks of whole lines.
void logLines(const std::vector<std::string>& messages);

// While a sink is set, log() hands each whole line (logLines a block of
// them) to it instead of writing it: for a caller that must never wait for standard error's reader. Set
// and cleared by the one thread that logs meanwhile; an empty sink clears.
void setSink(std::function<void(std::string line)> sink);

// The line that log() writes for `message` at the current time.
std::string formatLine(std::string_view message);

}  // namespace ze::os::logger
