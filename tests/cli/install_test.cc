// `cmake --install` into a fresh prefix: the tool, its man page and the
// completion scripts land where Debian's man and shells look for them, and
// bash-completion finds the installed script on its own.
#include "completion_shells.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace ze::cli {
namespace {

namespace fs = std::filesystem;
using shells::runCommand;
using shells::shellQuoted;
using ze::testing::readFile;

class CmakeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    shells::CommandRun installed = runCommand(fmt::format("{} --install {} --prefix {}", shellQuoted(ZE_CMAKE_COMMAND),
                                                          shellQuoted(ZE_BUILD_DIR), shellQuoted(prefix().string())));
    ASSERT_EQ(installed.Status, 0) << installed.Out << installed.Err;
  }

  fs::path prefix() const { return scratch_.path(); }

  // What the installed tool prints for `args`, run with an empty HOME.
  std::string printed(const std::string& args) const {
    shells::CommandRun run = runCommand(fmt::format("HOME={} {} {}", shellQuoted(prefix().string()),
                                                    shellQuoted((prefix() / "bin/ze-local").string()), args));
    EXPECT_EQ(run.Status, 0) << args << ": " << run.Err;
    return run.Out;
  }

 private:
  ze::testing::TempFolder scratch_;
};

TEST_F(CmakeInstall, PutsTheToolItsPageAndItsCompletionsUnderThePrefix) {
  EXPECT_EQ(printed("--version"), "ze-local " ZE_LOCAL_VERSION "\n");
  EXPECT_EQ(readFile(prefix() / "share/man/man1/ze-local.1"), readFile(ZE_MAN_PAGE));
  const std::pair<const char*, const char*> completions[] = {
      {"bash", "share/bash-completion/completions/ze-local"},
      {"zsh", "share/zsh/vendor-completions/_ze-local"},
      {"fish", "share/fish/vendor_completions.d/ze-local.fish"},
  };
  for (const auto& [shell, file] : completions) {
    std::string script = readFile(prefix() / file).value_or("");
    EXPECT_THAT(script, ::testing::HasSubstr("ze-local")) << file;
    EXPECT_EQ(script, printed(fmt::format("completion {}", shell))) << file << " is not what the tool prints";
  }
}

// bash-completion loads a command's script from XDG_DATA_DIRS on its first <Tab>.
TEST_F(CmakeInstall, BashCompletionFindsTheInstalledScript) {
  const fs::path loader = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(loader)) GTEST_SKIP() << "bash-completion is not installed";
  std::string script = fmt::format(
      "source {}; COMP_WORDS=(ze-local lo); COMP_CWORD=1; COMP_LINE='ze-local lo'; COMP_POINT=11; "
      "_completion_loader ze-local; "
      "function=$(complete -p ze-local | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p'); "
      "$function ze-local lo ze-local; printf '%s\\n' \"${{COMPREPLY[@]}}\"",
      loader.string());
  shells::CommandRun run = runCommand(fmt::format(
      "HOME={0} XDG_DATA_HOME={0}/none BASH_COMPLETION_USER_DIR={0}/none XDG_DATA_DIRS={0}/share PATH={0}/bin:$PATH "
      "bash --norc --noprofile -c {1}",
      shellQuoted(prefix().string()), shellQuoted(script)));
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, "localbuild\nlocalrun\nlogs\n") << run.Err;
}

}  // namespace
}  // namespace ze::cli
