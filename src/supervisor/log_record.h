// One line of a service's log file (logs/SHORT.log): the time it was read,
// in UTC as RFC 3339 with milliseconds, the stream it came from, and the
// line itself, without its newline:
//
//     2026-12-21T22:00:17.123Z out listening on :46000
//     2026-12-21T22:00:17.125Z err warning: no cache
//
// The stamp has a fixed width, so records sort by time as plain text. The
// writer (log_files.h) and the reader (log_reader.h) share this format.
#pragma once

#include "supervisor/line_prefixer.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ze::supervisor::log_record {

using SystemClock = std::chrono::system_clock;

// "2026-12-21T22:00:17.123Z"
constexpr size_t stampLength = 24;
// The stamp, a blank, "out" or "err", a blank.
constexpr size_t headerLength = stampLength + 5;

// The stamp of `when`.
std::string stamp(SystemClock::time_point when);

// The header of a record: stamp(), then the stream.
std::string header(std::string_view stamp, OutputStream stream);

struct Record {
  std::string_view Stamp;
  OutputStream Stream = OutputStream::out;
  std::string_view Text;
};

// The parts of `line` (a record without its newline); nullopt when it does
// not begin with a header of this format.
std::optional<Record> parse(std::string_view line);

}  // namespace ze::supervisor::log_record
