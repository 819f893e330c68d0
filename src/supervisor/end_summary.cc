/*
 * Folds the starts and ends reported for each service into one record per name, then lays the
 * records out as aligned text. started() must come before the ended() of the same start, since it
 * clears the ending and uptime that ended() fills in. Restarts and dropped bytes add up across
 * starts, while PID, ending and uptime describe the latest. The table is built in two passes,
 * because no line can be padded before every cell has been measured.
 */
#include "supervisor/end_summary.h"

#include "os/text/printable.h"

#include <fmt/format.h>

#include <csignal>

#include <algorithm>
#include <array>

namespace ze::supervisor {

namespace {

constexpr size_t columns = 6;
using Row = std::array<std::string, columns>;
const Row header = {"SERVICE", "PID", "ENDED", "UPTIME", "RESTARTS", "DROPPED"};
// Numbers line up on the right, text on the left.
constexpr std::array<bool, columns> rightAligned = {false, true, false, true, true, true};
constexpr std::string_view gap = "  ";
constexpr std::string_view none = "-";

// The columns a cell takes on a terminal: one per character. printable()
// leaves valid UTF-8 only, so every byte that does not continue a
// character begins one.
size_t widthOf(std::string_view cell) {
  // A continuation byte has 10 as its top bits: of the two bytes C3 A9, only C3 is counted, giving
  // width 1.
  return static_cast<size_t>(
      std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The order of the cells must match header and rightAligned. Zero restarts show as "0", but zero
// dropped bytes as a dash.
Row cellsOf(const ServiceEnd& end) {
  return {os::printable(end.Service),
          end.PID ? std::to_string(*end.PID) : std::string(none),
          end.Ending.empty() ? std::string(none) : os::printable(end.Ending),
          end.Uptime ? describeUptime(*end.Uptime) : std::string(none),
          std::to_string(end.Restarts),
          end.Dropped > 0 ? std::to_string(end.Dropped) : std::string(none)};
}

// The last column is not padded on the left-aligned side: no line ends in
// spaces.
std::string lineOf(const Row& row, const std::array<size_t, columns>& widths) {
  std::string line;
  for (size_t i = 0; i < columns; ++i) {
    // Each width must be at least that of the cell, or the unsigned subtraction wraps around to a
    // huge length.
    std::string padding(widths[i] - widthOf(row[i]), ' ');
    bool last = i + 1 == columns;
    line += rightAligned[i] ? padding + row[i] : last ? row[i] : row[i] + padding;
    line += last ? "\n" : gap;
  }
  return line;
}

}  // namespace

std::string describeUptime(std::chrono::milliseconds uptime) {
  using namespace std::chrono;
  // Integer division cuts: 59990 ms gives 59 and 990 / 100 = 9, so "59.9s".
  if (uptime < minutes(1)) return fmt::format("{}.{}s", uptime.count() / 1000, uptime.count() % 1000 / 100);
  // 125000 ms is 2 whole minutes with 5 s left, padded to "2m05s".
  auto wholeMinutes = duration_cast<minutes>(uptime);
  if (uptime < hours(1))
    return fmt::format("{}m{:02}s", wholeMinutes.count(), duration_cast<seconds>(uptime - wholeMinutes).count());
  auto wholeHours = duration_cast<hours>(uptime);
  return fmt::format("{}h{:02}m", wholeHours.count(), duration_cast<minutes>(uptime - wholeHours).count());
}

std::string describeEnding(const Result<os::ExitStatus>& status, StopPassKill kill) {
  // An error has no exit status to read, so it must be handled before signal() is asked.
  if (!status) return status.error().message();
  // A child that ended by itself before the kill reached it keeps its own end.
  if (kill == StopPassKill::yes && status->signal() == SIGKILL) return std::string(EndSummary::killedByStopPass);
  return status->describe();
}

std::string endSummaryTable(const std::vector<ServiceEnd>& ends) {
  std::vector<Row> rows = {header};
  for (const auto& end : ends) rows.push_back(cellsOf(end));
  // The header is measured too, so an empty list still gives a well-formed header line.
  std::array<size_t, columns> widths{};
  for (const auto& row : rows)
    for (size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], widthOf(row[i]));
  std::string table;
  for (const auto& row : rows) table += lineOf(row, widths);
  return table;
}

void EndSummary::started(const std::string& service, std::optional<pid_t> pid) {
  // An existing record is kept as it is, and `first` is false for it. Failed starts count as well:
  // three calls leave Restarts at 2.
  auto [at, first] = services_.try_emplace(service);
  ServiceEnd& end = at->second;
  end.Service = service;
  if (!first) ++end.Restarts;
  end.PID = pid;
  end.Ending = pid ? "" : std::string(notStarted);
  end.Uptime.reset();
}

void EndSummary::ended(const std::string& service, std::string ending, std::chrono::milliseconds uptime,
                       size_t dropped) {
  ServiceEnd& end = services_[service];
  end.Service = service;
  end.Ending = std::move(ending);
  end.Uptime = uptime;
  // Added up, so each call must bring the bytes of its own start only, not a running total.
  end.Dropped += dropped;
}

std::vector<ServiceEnd> EndSummary::rows() const {
  std::vector<ServiceEnd> rows;
  rows.reserve(services_.size());
  for (const auto& [name, end] : services_) rows.push_back(end);
  return rows;
}

}  // namespace ze::supervisor
