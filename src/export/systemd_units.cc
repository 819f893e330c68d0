/*
 * Builds systemd unit files as text in memory; nothing is written to disk here. systemdUnits
 * checks the folder and the program names, then makes a unit for each program and one for Caddy,
 * both laid out by serviceUnit. The target and the install note come last, because they list the
 * unit names gathered on the way.
 */
#include "export/systemd_units.h"

#include "os/file_path.h"
#include "os/text/printable.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ze::exporter {

namespace {

// Used as the file name, in each unit's PartOf= and WantedBy=, and in the note's commands, which
// must all agree.
constexpr std::string_view targetName = "ze-local.target";
constexpr std::string_view caddyUnitName = "ze-caddy.service";
constexpr std::string_view noteName = "INSTALL";

// systemd's own time span syntax: 5s, 1500ms.
std::string timeSpan(std::chrono::milliseconds span) {
  // Without this test the division would cut 1500 ms down to 1s.
  if (span.count() % 1000 == 0) return fmt::format("{}s", span.count() / 1000);
  return fmt::format("{}ms", span.count());
}

// A path as a unit file's setting takes it: "%" starts a specifier.
std::string unitPath(std::string_view path) {
  std::string out;
  for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// A path as ExecStart's first word: "$" would expand a variable, and blanks,
// quotes and backslashes need the word quoted.
std::string commandPath(std::string_view path) {
  std::string escaped;
  bool quote = false;
  // Percent signs are doubled first, which adds nothing this loop reacts to. A dollar sign is
  // doubled and a quote or backslash gets a backslash, so /opt/my $x/ze-auth comes out as "/opt/my
  // $$x/ze-auth", quoted for its blank.
  for (char c : unitPath(path)) {
    if (c == '$') escaped += '$';
    if (c == '"' || c == '\\') escaped += '\\';
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'') quote = true;
    escaped += c;
  }
  return quote ? fmt::format("\"{}\"", escaped) : escaped;
}

// The [Service] lines every unit shares: started in bin/, restarted when it
// fails, and stopped as a whole group, with the grace before SIGKILL.
std::string serviceSection(std::string_view folder, std::string_view execStart, const SystemdOptions& options) {
  return fmt::format(
      "[Service]\n"
      "Type=simple\n"
      "WorkingDirectory={}\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "KillMode=control-group\n"
      "TimeoutStopSec={}\n",
      unitPath(folder), execStart, timeSpan(options.Grace));
}

// A service unit: its comment lines, then [Unit] as part of the target,
// [Service] and [Install].
std::string serviceUnit(std::string_view comment, std::string_view description, std::string_view folder,
                        std::string_view execStart, const SystemdOptions& options) {
  // PartOf= passes a stop or restart of the target on to the unit, but not a start; that comes
  // from the target's Wants=.
  return fmt::format(
      "{}"
      "[Unit]\n"
      "Description={}\n"
      "PartOf={}\n"
      "After=network.target\n"
      "\n"
      "{}"
      "\n"
      "[Install]\n"
      "WantedBy={}\n",
      comment, description, targetName, serviceSection(folder, execStart, options), targetName);
}

std::string programUnit(const Program& program, std::string_view folder, const SystemdOptions& options) {
  std::string comment = "# Written by ze-local export systemd.\n";
  if (program.Port)
    comment += fmt::format(
        "# Ready when port {} takes connections; systemd is not told, so units that\n"
        "# need it wait for the port themselves.\n",
        *program.Port);
  std::string description = program.Port ? fmt::format("{} (port {})", program.Name, *program.Port) : program.Name;
  // Only the command is escaped here; the folder goes on raw because serviceSection escapes it,
  // and doing both would double each "%" twice.
  return serviceUnit(comment, description, folder, commandPath(os::joinPath(folder, program.Name)), options);
}

std::string caddyUnit(std::string_view folder, const SystemdOptions& options) {
  // The relative Caddyfile resolves against WorkingDirectory=, so this command depends on the
  // folder passed beside it.
  return serviceUnit(
      "# Written by ze-local export systemd. Caddy serves the front end and the\n"
      "# services' routes on :8080, from the Caddyfile in its working directory.\n",
      "Caddy for the ze-local services (port 8080)", folder, "caddy run --config Caddyfile --adapter caddyfile",
      options);
}

// Wants= is weaker than Requires=: one service failing to start does not fail the target or the
// others.
std::string target(const std::vector<std::string>& units) {
  return fmt::format(
      "# Written by ze-local export systemd.\n"
      "[Unit]\n"
      "Description=The ze-local services and Caddy\n"
      "Wants={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::join(units, " "));
}

std::string installNote(const std::vector<std::string>& units) {
  // The target is named beside the *.service glob, which does not match it. Enabling the target
  // alone is enough, as it pulls in the services.
  return fmt::format(
      "These units run the programs of bin/ and Caddy under systemd. To install\n"
      "them, run in this folder:\n"
      "\n"
      "  sudo systemctl link \"$PWD\"/*.service \"$PWD\"/{0}\n"
      "  sudo systemctl enable --now {0}\n"
      "\n"
      "Units: {1}.\n"
      "`systemctl stop {0}` stops them all; `journalctl -u ze-NAME` shows a\n"
      "program's output. They run as root unless you add User= to them.\n",
      targetName, fmt::join(units, ", "));
}

}  // namespace

Result<std::vector<OutputFile>> systemdUnits(const Workspace& workspace, const SystemdOptions& options) {
  // The check below covers a given prefix and bin's own path alike. Its cast to unsigned char
  // keeps the bytes of UTF-8 names, negative where char is signed, from counting as control
  // characters.
  const std::string folder = options.Prefix.empty() ? workspace.Bin : options.Prefix;
  // A line break would end the setting and start another.
  for (char c : folder)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(
          fmt::format("{} cannot be named in a unit file: it holds a control character", os::printable(folder)));
  // Names go unescaped into file names, Description= and the blank-separated Wants= list, so this
  // must come before the loop.
  ZE_TRY(checkProgramNames(workspace, "[A-Za-z0-9:_.\\-]+", "systemd unit (letters, digits, \":_.-\")"));
  std::vector<OutputFile> files;
  std::vector<std::string> units;
  for (const Program& program : workspace.Programs) {
    units.push_back(program.Name + ".service");
    files.push_back(textFile({}, units.back(), programUnit(program, folder, options)));
  }
  // Added before target() and installNote() run, so that both name Caddy too.
  units.emplace_back(caddyUnitName);
  files.push_back(textFile({}, std::string(caddyUnitName), caddyUnit(folder, options)));
  files.push_back(textFile({}, std::string(targetName), target(units)));
  files.push_back(textFile({}, std::string(noteName), installNote(units)));
  return files;
}

}  // namespace ze::exporter
