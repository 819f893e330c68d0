#include "supervisor/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>

namespace ze::supervisor {
namespace {

// How the end of a child is put in words: its status first, then whether
// the stop pass's kill reached it, then whether its output could be read.
TEST(FailureText, DescribesHowAChildEnded) {
  struct Case {
    const char* Name;
    Result<os::ExitStatus> Status;
    bool Killed;
    std::optional<Error> OutputError;
    std::optional<std::string> Text;
  };
  const Case cases[] = {
      {"success", os::ExitStatus::exited(0), false, std::nullopt, std::nullopt},
      {"exit 1", os::ExitStatus::exited(1), false, std::nullopt, "exit status 1"},
      {"exit 255", os::ExitStatus::exited(255), false, std::nullopt, "exit status 255"},
      {"SIGKILL", os::ExitStatus::signaled(SIGKILL, false), false, std::nullopt, "signal: killed"},
      {"SIGTERM", os::ExitStatus::signaled(SIGTERM, false), false, std::nullopt, "signal: terminated"},
      {"SIGINT", os::ExitStatus::signaled(SIGINT, false), false, std::nullopt, "signal: interrupt"},
      {"SIGSEGV with core", os::ExitStatus::signaled(SIGSEGV, true), false, std::nullopt,
       "signal: segmentation fault (core dumped)"},
      {"SIGABRT with core", os::ExitStatus::signaled(SIGABRT, true), false, std::nullopt,
       "signal: aborted (core dumped)"},
      // A kill that reached a child which then exited 0 still cancels it.
      {"exit 0 after the kill", os::ExitStatus::exited(0), true, std::nullopt, "context canceled"},
      // The status wins over the kill and over a failed read.
      {"SIGKILL after the kill", os::ExitStatus::signaled(SIGKILL, false), true, std::nullopt, "signal: killed"},
      {"exit 2 after the kill", os::ExitStatus::exited(2), true, Error("read: broken"), "exit status 2"},
      {"exit 0, output lost", os::ExitStatus::exited(0), false, Error("read stdout: input/output error"),
       "read stdout: input/output error"},
      {"exit 0, killed, output lost", os::ExitStatus::exited(0), true, Error("read: broken"), "context canceled"},
      {"wait failed", tl::unexpected(Error("wait 42: no child processes")), false, std::nullopt,
       "wait 42: no child processes"},
      {"wait failed after the kill", tl::unexpected(Error("wait 42: no child processes")), true, std::nullopt,
       "wait 42: no child processes"},
  };
  for (const Case& c : cases) {
    io::ChildOutcome outcome{c.Status, c.OutputError};
    CommandHandle handle{"ze-auth", nullptr, c.Killed};
    EXPECT_EQ(failureText(outcome, handle), c.Text) << c.Name;
  }
}

}  // namespace
}  // namespace ze::supervisor
