/*
 * Asks the workspace's localrun for its status and prints the answer as indented JSON or as an
 * aligned text table. statusTable builds all rows first, the header among them, then measures each
 * column and pads the cells. Both forms are made from the parsed answer, so a malformed one is
 * reported instead of printed.
 */
#include "cli/status_command.h"

#include "cli/control_request.h"
#include "json/writer.h"
#include "os/console.h"
#include "os/text/printable.h"
#include "supervisor/end_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ze::cli {

namespace {

constexpr size_t columns = 9;
using Row = std::array<std::string, columns>;
// These titles, rightAligned and the cells in cellsOf are matched by position alone, so a new
// column must go in at the same place in all three.
const Row header = {"SERVICE", "STATE", "PID", "PORT", "READY", "UPTIME", "RESTARTS", "OUTPUT", "DROPPED"};
constexpr std::array<bool, columns> rightAligned = {false, false, true, true, false, true, true, true, true};
constexpr std::string_view none = "-";
// A status answer comes at once; a run that does not answer is not waited on.
constexpr auto statusPatience = std::chrono::seconds(10);

std::string stateText(const supervisor::ServiceStatus& service) {
  if (service.State == "restarting" && service.RestartInMs)
    return fmt::format("restarting in {}s", (*service.RestartInMs + 999) / 1000);
  if (service.State == "ended" && service.LastEnd) return "ended: " + *service.LastEnd;
  return service.State;
}

Row cellsOf(const supervisor::ServiceStatus& s) {
  auto orNone = [](auto value) { return value ? fmt::format("{}", *value) : std::string(none); };
  return {os::printable(s.Name),
          os::printable(stateText(s)),
          orNone(s.PID),
          orNone(s.Port),
          s.Ready ? (*s.Ready ? "yes" : "no") : std::string(none),
          s.UptimeMs ? supervisor::describeUptime(std::chrono::milliseconds(*s.UptimeMs)) : std::string(none),
          std::to_string(s.Restarts),
          std::to_string(s.OutputBytes),
          std::to_string(s.DroppedBytes)};
}

// Counts UTF-8 characters instead of bytes by skipping continuation bytes (10xxxxxx): "é" is C3 A9
// and counts as 1. Padding by size() would shift the columns after such a name.
size_t widthOf(std::string_view cell) {
  return static_cast<size_t>(
      std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string statusTable(const supervisor::StatusDocument& status) {
  std::vector<Row> rows = {header};
  for (const auto& service : status.Services) rows.push_back(cellsOf(service));
  std::array<size_t, columns> widths{};
  for (const auto& row : rows)
    for (size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], widthOf(row[i]));
  std::string table;
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns; ++i) {
      // Each row, header included, went into widths, so this unsigned difference cannot drop below
      // zero and wrap.
      std::string padding(widths[i] - widthOf(row[i]), ' ');
      bool last = i + 1 == columns;
      table += rightAligned[i] ? padding + row[i] : last ? row[i] : row[i] + padding;
      table += last ? "\n" : "  ";
    }
  }
  return table;
}

int runStatus(const StatusFlags& flags) {
  auto answer = askWorkspaceRun({.Command = supervisor::ControlCommand::status, .Services = {}}, statusPatience);
  if (!answer) return 1;
  auto status = supervisor::readStatus(*answer);
  if (!status) return reportControlError(status.error());
  if (flags.JSON)
    os::console::writeOut(json::writeIndented(supervisor::statusValue(*status)) + "\n");
  else
    os::console::writeOut(statusTable(*status));
  return 0;
}

}  // namespace ze::cli
