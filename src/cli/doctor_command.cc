/*
 * Reports the resolved settings and, for the doctor, the checks of the machine, as text or as one
 * JSON document. Both commands resolve the settings the same way and share the config file
 * helpers, so their common parts agree. The doctor collects its whole report before writing it in
 * one piece, and derives the exit status from the same results it prints.
 */
#include "cli/doctor_command.h"

#include "cli/doctor_checks.h"
#include "cli/resolved_settings.h"
#include "json/writer.h"
#include "os/console.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/text/printable.h"

#include <fmt/format.h>

#include <algorithm>

namespace ze::cli {

namespace {

// Written as "version" into the JSON of both commands, so a change to either document's shape
// concerns this one number.
constexpr int jsonVersion = 1;

std::string configFileText(const Settings& settings) {
  if (settings.filePath().empty()) return "no config file is in use: settings come from the environment and defaults";
  return fmt::format("config file {}", os::printable(settings.filePath()));
}

builder::ForgeAccount forgeAccount(const Settings& settings) {
  // The token and its file are passed on as two separate settings. ServerSource says where the
  // server setting came from, so that a hint about a failed listing can name it.
  return {.Server = settings.getString("server"),
          .Username = settings.getString("username", "core"),
          .LowSpeedTime = settings.getString("low_speed_time"),
          .ServerSource = settings.sourceOf("server"),
          .Token = settings.getString("token"),
          .TokenFile = settings.getString("token_file")};
}

std::vector<CheckResult> runChecks(const Settings& settings) {
  auto cwd = os::currentDirectory();
  // When the current folder cannot be read, the path falls back to ./bin; the checks still run,
  // and the failure is not reported by itself.
  std::string binFolder = os::joinPath(cwd ? *cwd : ".", "bin");
  // The order here is the order of the report: tools, forge, PATH, ports. A failed check does not
  // stop the later ones.
  std::vector<CheckResult> results = checkTools();
  results.push_back(checkForge(forgeAccount(settings)));
  results.push_back(checkBinOnPath(binFolder));
  for (CheckResult& port : checkPorts(binFolder)) results.push_back(std::move(port));
  return results;
}

std::string checkLine(const CheckResult& check) {
  // The detail stands alone on success, and Fix is printed only for a failure.
  if (check.Ok) return fmt::format("✓ {}\n", check.Detail);
  return fmt::format("✗ {}; fix: {}\n", check.Detail, check.Fix);
}

json::Value checksJSON(const std::vector<CheckResult>& checks) {
  json::Array list;
  for (const CheckResult& check : checks)
    list.emplace_back(json::Object{{"name", check.Name},
                                   {"ok", check.Ok},
                                   {"detail", check.Detail},
                                   {"fix", check.Ok ? json::Value(nullptr) : json::Value(check.Fix)}});
  return list;
}

json::Value configFileJSON(const Settings& settings) {
  // An empty path means no config file is in use, which JSON shows as null and the text form as a
  // sentence.
  return settings.filePath().empty() ? json::Value(nullptr) : json::Value(settings.filePath());
}

}  // namespace

int runConfigCommand(const Settings& settings, OutputForm form) {
  std::vector<ResolvedSetting> resolved = resolveSettings(settings);
  if (form == OutputForm::json) {
    json::Object document{
        {"version", jsonVersion}, {"config_file", configFileJSON(settings)}, {"settings", settingsJSON(resolved)}};
    os::console::writeOut(json::writeIndented(document) + "\n");
  } else {
    os::console::writeOut(configFileText(settings) + "\n" + settingsText(resolved));
  }
  return 0;
}

int runDoctor(const Settings& settings, OutputForm form) {
  std::vector<ResolvedSetting> resolved = resolveSettings(settings);
  std::vector<CheckResult> checks = runChecks(settings);
  // One failed check is enough for status 1; the same value is the "ok" of the document.
  bool allOk = std::all_of(checks.begin(), checks.end(), [](const CheckResult& c) { return c.Ok; });
  if (form == OutputForm::json) {
    json::Object document{{"version", jsonVersion},
                          {"config_file", configFileJSON(settings)},
                          {"settings", settingsJSON(resolved)},
                          {"checks", checksJSON(checks)},
                          {"ok", allOk}};
    os::console::writeOut(json::writeIndented(document) + "\n");
  } else {
    std::string text = configFileText(settings) + "\n" + settingsText(resolved);
    for (const CheckResult& check : checks) text += checkLine(check);
    os::console::writeOut(text);
  }
  return allOk ? 0 : 1;
}

}  // namespace ze::cli
