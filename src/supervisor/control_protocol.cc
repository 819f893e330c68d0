/*
 * Turns requests, status documents and action results into JSON lines and back, for both ends of
 * the control socket. A client encodes a request that parseControlRequest reads on the other side;
 * the answers pass through answerLine on their way out and parseControlAnswer on their way in,
 * after which readStatus or readActionResults picks the typed data out of the document. Both
 * parsing directions check the version before they look at anything else but the JSON's shape.
 * Nothing here keeps state or touches a socket.
 */
#include "supervisor/control_protocol.h"

#include "json/reader.h"
#include "json/writer.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace ze::supervisor {

namespace {

// Read in both directions: commandName looks up the text for a command, parseControlRequest the
// command for a text. A command without an entry here would be encoded with an empty name and
// refused when parsed.
constexpr std::array<std::pair<ControlCommand, std::string_view>, 4> commandNames = {{
    {ControlCommand::status, "status"},
    {ControlCommand::restart, "restart"},
    {ControlCommand::stop, "stop"},
    {ControlCommand::start, "start"},
}};
// More names than this in one request is no typing.
constexpr size_t maxNamedServices = 1024;

// The number travels as a double, which is exact for whole numbers up to 2^53: 9007199254740993
// would arrive as 9007199254740992. No number becomes null, so the key is still written.
json::Value optionalNumber(std::optional<int64_t> number) {
  return number ? json::Value(static_cast<double>(*number)) : json::Value();
}
json::Value optionalText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// A version that is missing or is no number, such as the text "1", gets a different message from a
// number that does not match, such as 2.
Status checkVersion(const json::Value& document) {
  const json::Value* version = document.find("version");
  if (!version || !version->isNumber()) return fail("no \"version\"");
  if (version->asNumber() != protocolVersion)
    return fail(fmt::format("version {} is not spoken here (version {} is)", version->asNumber(), protocolVersion));
  return {};
}

// A whole number in the range of T, or nullopt.
template <typename T>
std::optional<T> wholeNumber(const json::Value* value) {
  if (!value || !value->isNumber()) return std::nullopt;
  double number = value->asNumber();
  // 3.0 passes and 3.5 does not. NaN fails the first comparison because it differs from itself,
  // and an infinity falls outside the limits. For an int, 2147483648 is one too many and gives
  // nullopt instead of a wrong value.
  if (std::floor(number) != number || number < static_cast<double>(std::numeric_limits<T>::min()) ||
      number > static_cast<double>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(number);
}

// An empty text is still a value; only a missing key or another JSON type gives nullopt.
std::optional<std::string> textOf(const json::Value* value) {
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

// Sets "version" and "ok" last, so they replace entries of the same name in the object passed in.
// The newline is what the receiver looks for as the end of the answer.
std::string answerLine(json::Object answer, bool ok) {
  answer["version"] = protocolVersion;
  answer["ok"] = ok;
  return json::writeCompact(json::Value(std::move(answer))) + "\n";
}

// The keys here and in readService must stay the same, since a renamed one would simply read as
// absent for the optional fields.
json::Value serviceValue(const ServiceStatus& s) {
  return json::Object{
      {"name", s.Name},
      {"pid", s.PID ? json::Value(static_cast<double>(*s.PID)) : json::Value()},
      {"state", s.State},
      {"restart_in_ms", optionalNumber(s.RestartInMs)},
      {"port", s.Port ? json::Value(*s.Port) : json::Value()},
      {"ready", s.Ready ? json::Value(*s.Ready) : json::Value()},
      {"started_at", optionalText(s.StartedAt)},
      {"uptime_ms", optionalNumber(s.UptimeMs)},
      {"restarts", s.Restarts},
      {"last_end", optionalText(s.LastEnd)},
      {"output_bytes", static_cast<double>(s.OutputBytes)},
      {"dropped_bytes", static_cast<double>(s.DroppedBytes)},
  };
}

// Only the name and the state are required. Any other field that is missing, null or of the wrong
// type stays empty, or 0 for the counters, without failing the service.
Result<ServiceStatus> readService(const json::Value& v) {
  auto name = textOf(v.find("name"));
  auto state = textOf(v.find("state"));
  if (!name || !state) return fail(R"(a service without "name" or "state")");
  ServiceStatus s;
  s.Name = *name;
  s.State = *state;
  s.PID = wholeNumber<pid_t>(v.find("pid"));
  s.RestartInMs = wholeNumber<int64_t>(v.find("restart_in_ms"));
  s.Port = wholeNumber<int>(v.find("port"));
  if (const json::Value* ready = v.find("ready"); ready && ready->isBool()) s.Ready = ready->asBool();
  s.StartedAt = textOf(v.find("started_at"));
  s.UptimeMs = wholeNumber<int64_t>(v.find("uptime_ms"));
  s.Restarts = wholeNumber<int>(v.find("restarts")).value_or(0);
  s.LastEnd = textOf(v.find("last_end"));
  s.OutputBytes = wholeNumber<uint64_t>(v.find("output_bytes")).value_or(0);
  s.DroppedBytes = wholeNumber<uint64_t>(v.find("dropped_bytes")).value_or(0);
  return s;
}

}  // namespace

std::string_view commandName(ControlCommand command) {
  for (auto [kind, name] : commandNames)
    if (kind == command) return name;
  // Reached only for a value that commandNames does not list.
  return {};
}

Result<ControlRequest> parseControlRequest(std::string_view line) {
  auto document = json::parse(line);
  if (!document) return fail(Error::wrap(document.error(), "not JSON: {}"));
  if (!document->isObject()) return fail("a request is a JSON object");
  ZE_TRY(checkVersion(*document));
  auto command = textOf(document->find("command"));
  if (!command) return fail("no \"command\"");
  ControlRequest request;
  auto known =
      std::find_if(commandNames.begin(), commandNames.end(), [&](auto entry) { return entry.second == *command; });
  if (known == commandNames.end()) return fail(fmt::format("unknown command \"{}\"", *command));
  request.Command = known->first;
  // Status takes no names, so a "services" entry sent along with it is ignored, whatever it holds.
  if (request.Command == ControlCommand::status) return request;
  const json::Value* services = document->find("services");
  // An empty list is refused rather than taken to mean every service.
  if (!services || !services->isArray() || services->asArray().empty())
    return fail("\"services\" is to name one service or more");
  // Checked before any name is copied: 1024 entries pass, 1025 do not.
  if (services->asArray().size() > maxNamedServices) return fail("too many services in one request");
  for (const auto& name : services->asArray()) {
    if (!name.isString()) return fail("a service name is a text");
    // Names are kept in the order given, duplicates included; whether such a service exists is not
    // checked here.
    request.Services.push_back(name.asString());
  }
  return request;
}

// The list is not checked here: an action with no services is encoded with an empty array, which
// parseControlRequest refuses.
std::string encodeControlRequest(const ControlRequest& request) {
  json::Object object{{"version", protocolVersion}, {"command", commandName(request.Command)}};
  if (request.Command != ControlCommand::status) {
    json::Array names(request.Services.begin(), request.Services.end());
    object["services"] = std::move(names);
  }
  return json::writeCompact(json::Value(std::move(object))) + "\n";
}

json::Value statusValue(const StatusDocument& status) {
  json::Array services;
  services.reserve(status.Services.size());
  for (const auto& service : status.Services) services.push_back(serviceValue(service));
  return json::Object{{"version", protocolVersion},
                      {"pid", static_cast<double>(status.PID)},
                      {"workspace", status.Workspace},
                      {"services", std::move(services)}};
}

// Reads the keys from the top level, so it accepts both a value from statusValue and the document
// of a status answer, where "ok" sits beside them. A missing pid becomes 0 and a missing workspace
// an empty text, but "services" must be an array, and one unreadable service fails the whole
// status.
Result<StatusDocument> readStatus(const json::Value& document) {
  StatusDocument status;
  status.PID = wholeNumber<pid_t>(document.find("pid")).value_or(0);
  status.Workspace = textOf(document.find("workspace")).value_or("");
  const json::Value* services = document.find("services");
  if (!services || !services->isArray()) return fail("a status without \"services\"");
  for (const auto& entry : services->asArray()) {
    ZE_TRY_ASSIGN(auto service, readService(entry));
    status.Services.push_back(std::move(service));
  }
  return status;
}

std::string encodeStatusAnswer(const StatusDocument& status) {
  // The status fields are not nested under a key of their own; the object is moved out of the
  // temporary value and "ok" is added to it.
  return answerLine(std::move(statusValue(status).asObject()), true);
}

// "ok" is true even when a service failed to start: that failure shows only in the entry's own
// outcome and error, so a caller has to look at each entry.
std::string encodeActionAnswer(const std::vector<ActionResult>& results) {
  json::Array services;
  for (const auto& result : results)
    services.push_back(json::Object{{"name", result.Name},
                                    {"outcome", result.Outcome},
                                    {"pid", result.PID ? json::Value(static_cast<double>(*result.PID)) : json::Value()},
                                    {"error", optionalText(result.Error)}});
  return answerLine(json::Object{{"services", std::move(services)}}, true);
}

std::string encodeErrorAnswer(std::string_view message) { return answerLine(json::Object{{"error", message}}, false); }

Result<json::Value> parseControlAnswer(std::string_view line) {
  auto document = json::parse(line);
  if (!document || !document->isObject()) return fail("the answer is no JSON object");
  // Comes before "ok", so a refusal from another version is reported as a version mismatch and its
  // own text is not read.
  ZE_TRY(checkVersion(*document));
  const json::Value* ok = document->find("ok");
  if (!ok || !ok->isBool()) return fail("the answer has no \"ok\"");
  // The peer's refusal becomes this call's error, with a fixed text when "error" is missing or not
  // a string.
  if (!ok->asBool()) return fail(textOf(document->find("error")).value_or("refused without a reason"));
  return std::move(*document);
}

// Expects a document that parseControlAnswer let through, and does not look at "ok" again. Results
// keep the order of the entries, and the first entry without a name or outcome discards them all.
Result<std::vector<ActionResult>> readActionResults(const json::Value& answer) {
  const json::Value* services = answer.find("services");
  if (!services || !services->isArray()) return fail("the answer names no services");
  std::vector<ActionResult> results;
  for (const auto& entry : services->asArray()) {
    auto name = textOf(entry.find("name"));
    auto outcome = textOf(entry.find("outcome"));
    if (!name || !outcome) return fail(R"(a service without "name" or "outcome")");
    // A null pid or error, as encodeActionAnswer writes for an empty one, comes back as nullopt.
    results.push_back({*name, *outcome, wholeNumber<pid_t>(entry.find("pid")), textOf(entry.find("error"))});
  }
  return results;
}

}  // namespace ze::supervisor
