// Unbuffered console output. Every call hands its whole text to the system
// before it returns, so it precedes anything a child started afterwards
// writes to the same stream, and nothing is lost when a thread ends the
// process. Calls on one stream are serialised: two blocks never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace ze::os::console {

void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Runs `write` with standard output's descriptor while holding its lock, for
// a block made of several writes that must stay together.
void writeOutWith(const std::function<void(int fd)>& write);

// Opens the null device on each of the standard descriptors (0, 1, 2) that
// is closed, so that no descriptor opened later takes its place and
// receives what is meant for the console.
void openClosedStandardStreams();

// Writes all of `text` to `fd`, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view text);

}  // namespace ze::os::console
