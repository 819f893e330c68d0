/*
 * Builds the fixed-width header of a log line from a time and a stream, and splits such a line
 * back into its parts.
 */
#include "supervisor/log_record.h"

#include <fmt/format.h>

#include <ctime>

namespace ze::supervisor::log_record {

namespace {

// The positions of the digits and separators of a stamp.
constexpr std::string_view stampShape = "dddd-dd-ddTdd:dd:dd.dddZ";
static_assert(stampShape.size() == stampLength);

// Reads stampLength characters without a bounds check, so parse() tests the length first. Only the
// shape counts, not the ranges: a month of 99 passes.
bool isStamp(std::string_view text) {
  for (size_t i = 0; i < stampLength; ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (stampShape[i] == 'd' ? !digit : text[i] != stampShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string stamp(SystemClock::time_point when) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // 1500 ms gives second 1 here and the remainder 500 below, hence 1970-01-01T00:00:01.500Z.
  auto seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, sinceEpoch % 1000);
}

std::string header(std::string_view stamp, OutputStream stream) {
  std::string text(stamp);
  text += stream == OutputStream::out ? " out " : " err ";
  return text;
}

std::optional<Record> parse(std::string_view line) {
  if (line.size() < headerLength || !isStamp(line)) return std::nullopt;
  std::string_view stream = line.substr(stampLength, 5);
  if (stream != " out " && stream != " err ") return std::nullopt;
  // Stamp and Text point into the characters of `line` and must not outlive them. A line of
  // exactly 29 characters, a bare header, gives an empty Text.
  return Record{line.substr(0, stampLength), stream == " out " ? OutputStream::out : OutputStream::err,
                line.substr(headerLength)};
}

}  // namespace ze::supervisor::log_record
