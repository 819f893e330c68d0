/*
 * Turns a failed start into one line of advice by searching the error's text for known phrases.
 * When the text says only that no executable was found, the file itself is examined to tell a
 * folder, a missing execute permission and a PATH problem apart. A cause that matches no phrase
 * gives no hint. A fixed hint serves a run that has no bin/.
 */
#include "supervisor/start_hints.h"

#include "os/text/printable.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ze::supervisor {

namespace {

constexpr std::string_view binOnPath = R"(PATH="$PWD/bin:$PATH" ze-local localrun)";

bool mentions(const Error& error, std::string_view what) { return error.message().find(what) != std::string::npos; }

}  // namespace

std::optional<std::string> startFailureHint(const std::string& program, const Error& error) {
  const std::string shown = os::printable("bin/" + program);
  if (mentions(error, "found relative to current directory"))
    return fmt::format("hint: {} was found only through a relative PATH entry, which is never used: {}", shown,
                       binOnPath);
  if (mentions(error, "permission denied") || mentions(error, "Permission denied"))
    return fmt::format(
        "hint: permission denied to run {}: check its mode, and that its file system is not mounted "
        "noexec",
        shown);
  if (!mentions(error, "executable file not found")) return std::nullopt;
  // The bare name is resolved against the working directory, which must be bin/ here. A file that
  // is absent, or present and executable, falls through to the PATH hint.
  struct stat info {};
  if (::stat(program.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return fmt::format("hint: {} is a folder, not a program: remove it from bin/", shown);
    if (::access(program.c_str(), X_OK) != 0)
      return fmt::format("hint: {} is not executable: chmod +x {}, or build it again with ze-local localbuild", shown,
                         shown);
  }
  return fmt::format("hint: {} is not found through PATH: put bin/ on PATH: {}", os::printable(program), binOnPath);
}

std::string noBinHint() {
  return R"(hint: there is no bin/ here to run: run "ze-local localbuild" in this folder first, then localrun here)";
}

}  // namespace ze::supervisor
