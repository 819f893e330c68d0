#include "supervisor/localrun.h"

#include "os/console.h"
#include "os/file_system.h"
#include "os/free_descriptors.h"
#include "os/logger.h"
#include "os/process.h"
#include "supervisor/supervisor.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace ze::supervisor {

namespace {

constexpr std::string_view folderPath = "bin";
// What a running service holds (its pidfd and two pipes), and a margin for
// the tool's own (the loop's, the control socket's and its clients').
constexpr size_t descriptorsPerService = 3;
constexpr size_t descriptorsOfTheTool = 64;

// Colours only for a terminal, unless asked for; NO_COLOR (set and not
// empty) turns the automatic choice off, and a terminal that says it
// cannot show them is believed.
Colour colourFor(ColourChoice choice) {
  if (choice != ColourChoice::automatic) return choice == ColourChoice::always ? Colour::yes : Colour::no;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool wanted = ::isatty(STDOUT_FILENO) == 1 && !(noColour && *noColour) && !(term && std::string_view(term) == "dumb");
  return wanted ? Colour::yes : Colour::no;
}

// Grown once for every entry of the folder, before the console's writer
// threads exist: grown as the services start, with those threads there,
// the table waited for an RCU grace period at each doubling, and 200
// services took 2.4 times as long to start on a terminal.
void reserveDescriptors() {
  if (auto entries = os::listFolder(std::string(folderPath)))
    os::reserveDescriptorTable(descriptorsPerService * entries->size() + descriptorsOfTheTool);
}

// Starts the services and supervises them to the end of the run. Nothing
// but the folder's listing may fail; an exception is an internal error.
Result<RunEnd> runUntilEnd(Supervisor& supervisor) {
  try {
    // The workspace is the folder the run starts in.
    if (auto workspace = os::currentDirectory()) supervisor.openControl(*workspace, std::string(folderPath));
    if (Status walked = supervisor.walkFolder(std::string(folderPath)); !walked) {
      supervisor.closeControl();
      return fail(walked.error());
    }
    supervisor.supervise();
    return supervisor.end();
  } catch (const std::exception& e) {
    os::logger::setSink({});
    return fail(supervisor.endAfterFailure(e.what()));
  }
}

}  // namespace

Result<RunEnd> localrun(const LocalrunOptions& options) {
  // Before any descriptor of ours can take the place of a closed one.
  os::console::openClosedStandardStreams();
  // Each child costs three descriptors; the children get the limit back.
  auto childOpenFiles = os::raiseOpenFilesLimit();
  reserveDescriptors();
  ZE_TRY_ASSIGN(std::unique_ptr<Supervisor> supervisor,
                Supervisor::create(options, childOpenFiles, colourFor(options.Colour)));
  supervisor->logToConsole();
  Result<RunEnd> end = runUntilEnd(*supervisor);
  os::logger::setSink({});
  // What is abandoned stays as it is until the process ends.
  if (!end || *end == RunEnd::abandoned) (void)supervisor.release();
  return end;
}

}  // namespace ze::supervisor
