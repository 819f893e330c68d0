// What localrun's control socket speaks: one JSON request a line, and one
// JSON answer a line for each, in order. Every document carries "version"
// (protocolVersion); a request of another version is answered with an
// error. Requests:
//
//   {"version":1,"command":"status"}
//   {"version":1,"command":"restart","services":["mail","ze-auth"]}   (also stop, start)
//
// Answers carry "ok": false with an "error" text, or true with the
// command's result: for status the status document (statusValue), for an
// action one entry per service named (ActionResult).
#pragma once

#include "json/value.h"
#include "os/error.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::supervisor {

inline constexpr int protocolVersion = 1;
// A request line, its newline included, is at most this long.
inline constexpr size_t maxRequestSize = 64 << 10;

enum class ControlCommand { status, restart, stop, start };

struct ControlRequest {
  ControlCommand Command = ControlCommand::status;
  std::vector<std::string> Services;  // for the actions, as given
};

// The request of one line (without its newline).
Result<ControlRequest> parseControlRequest(std::string_view line);
// One line, newline included.
std::string encodeControlRequest(const ControlRequest& request);
std::string_view commandName(ControlCommand command);

// One service in the status document. Optional fields are null in JSON.
struct ServiceStatus {
  std::string Name;
  std::optional<pid_t> PID;
  // starting, running, ready, restarting, stopped or ended.
  std::string State;
  // While restarting after an end: how long until the next start.
  std::optional<int64_t> RestartInMs;
  std::optional<int> Port;
  std::optional<bool> Ready;             // with a port
  std::optional<std::string> StartedAt;  // RFC 3339, of the current start
  std::optional<int64_t> UptimeMs;
  int Restarts = 0;
  std::optional<std::string> LastEnd;  // how the last start ended: "exit status 1"
  uint64_t OutputBytes = 0;            // over every start
  uint64_t DroppedBytes = 0;
};

struct StatusDocument {
  pid_t PID = 0;  // of localrun
  std::string Workspace;
  std::vector<ServiceStatus> Services;
};

// {"version":1,"pid":N,"workspace":PATH,"services":[...]}.
json::Value statusValue(const StatusDocument& status);
Result<StatusDocument> readStatus(const json::Value& document);

// What an action did to one service.
struct ActionResult {
  std::string Name;
  // restarted, stopped, started, failed (to start), running (start of a
  // running one), or not running (stop of one that was not).
  std::string Outcome;
  std::optional<pid_t> PID;          // after a start
  std::optional<std::string> Error;  // why the start failed
};

// Answers, each one line, newline included.
std::string encodeStatusAnswer(const StatusDocument& status);
std::string encodeActionAnswer(const std::vector<ActionResult>& results);
std::string encodeErrorAnswer(std::string_view message);

// An answer line: its document when "ok" is true; the error it carries, or
// why the line is no answer, otherwise.
Result<json::Value> parseControlAnswer(std::string_view line);
Result<std::vector<ActionResult>> readActionResults(const json::Value& answer);

}  // namespace ze::supervisor
