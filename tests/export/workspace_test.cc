// Reading bin/: the programs in name order with their ports, and a clear
// error for each piece that is missing or wrong.
#include "export/workspace.h"

#include "support/sample_bin.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace ze::exporter {
namespace {

using ::testing::ElementsAre;
using ze::testing::TempFolder;
using ze::testing::writeFile;

TEST(ExportWorkspace, ReadsTheProgramsInNameOrderWithTheirPorts) {
  TempFolder temp;
  ze::testing::writeSampleBin(temp / "bin");
  auto workspace = readWorkspace(temp / "bin");
  ASSERT_TRUE(workspace) << workspace.error().message();
  std::vector<std::string> seen;
  // Each program becomes one line of text, with "-" for a missing port. The worker's line ends in
  // a space because its config name is empty.
  for (const Program& p : workspace->Programs)
    seen.push_back(fmt::format("{} {} {} {}", p.Name, p.Short, p.Port ? std::to_string(*p.Port) : "-", p.ConfigFile));
  EXPECT_THAT(seen, ElementsAre("ze-auth auth 46000 auth.json", "ze-peer peer 46001 peer.json", "ze-worker worker - "));
  EXPECT_TRUE(workspace->HasWeb);
  EXPECT_EQ(workspace->Caddyfile, *ze::testing::readFile(temp / "bin/Caddyfile"));
  // The lookup gives a pointer into the workspace, and null for a port that no service has.
  EXPECT_EQ(serviceOnPort(*workspace, 46001)->Name, "ze-peer");
  EXPECT_EQ(serviceOnPort(*workspace, 5432), nullptr);
}

TEST(ExportWorkspace, NamesWhatIsMissingOrWrong) {
  // Spoil changes one thing in a complete sample, so the error can be traced to that change alone.
  struct Case {
    const char* What;
    std::function<void(const TempFolder&)> Spoil;
    std::string Message;  // with WS for the workspace
  };
  // The key is matched by case, so {"Port": 1} counts as having no port at all. 70000 lies above
  // 65535, and "46001" is refused for being text although the number would fit.
  const Case cases[] = {
      {"no bin/", [](const TempFolder& t) { std::filesystem::remove_all(t / "bin"); },
       "no bin/ folder in WS: run ze-local localbuild first"},
      {"bin/ is a link",
       [](const TempFolder& t) {
         // The link leads to a complete bin/, yet it is refused with the same message as a missing
         // folder.
         std::filesystem::rename(t / "bin", t / "real");
         ASSERT_EQ(::symlink((t / "real").c_str(), (t / "bin").c_str()), 0);
       },
       "no bin/ folder in WS: run ze-local localbuild first"},
      {"no Caddyfile", [](const TempFolder& t) { std::filesystem::remove(t / "bin/Caddyfile"); },
       "no bin/Caddyfile: run ze-local localbuild first"},
      {"a config without a port", [](const TempFolder& t) { writeFile(t / "bin/peer.json", R"({"Port": 1})"); },
       "bin/peer.json has no \"port\": bin/ holds only the configs of services, which have one"},
      {"a port that is no port", [](const TempFolder& t) { writeFile(t / "bin/peer.json", R"({"port": 70000})"); },
       "bin/peer.json: \"port\" is not a TCP port (1 to 65535)"},
      {"a port as text", [](const TempFolder& t) { writeFile(t / "bin/peer.json", R"({"port": "46001"})"); },
       "bin/peer.json: \"port\" is not a TCP port (1 to 65535)"},
      {"a config that is no JSON", [](const TempFolder& t) { writeFile(t / "bin/peer.json", "{"); },
       "bin/peer.json: unexpected end of JSON input"},
      {"a program that is a folder", [](const TempFolder& t) { std::filesystem::create_directory(t / "bin/ze-dir"); },
       "bin/ze-dir is not a regular file: each ze- entry of bin/ must be a program"},
      {"no programs",
       [](const TempFolder& t) {
         // The configs and the Caddyfile stay, so the missing programs are what gets reported.
         for (const char* name : {"ze-auth", "ze-peer", "ze-worker"})
           std::filesystem::remove(t / (std::string("bin/") + name));
       },
       "no ze- programs in bin/: nothing to export"},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh folder, so the damage done by one can't reach the next.
    TempFolder temp;
    ze::testing::writeSampleBin(temp / "bin");
    c.Spoil(temp);
    auto workspace = readWorkspace(temp / "bin");
    ASSERT_FALSE(workspace) << c.What;
    std::string expected = c.Message;
    // The temporary path is known only at run time, so it is put in here; messages without the
    // mark are compared as they stand.
    if (auto at = expected.find("WS"); at != std::string::npos) expected.replace(at, 2, temp.path());
    EXPECT_EQ(workspace.error().message(), expected) << c.What;
  }
}

// A config that is a link leading out of bin/ is not read.
TEST(ExportWorkspace, RefusesAConfigLinkedFromOutsideBin) {
  TempFolder temp;
  ze::testing::writeSampleBin(temp / "bin");
  // This is a valid config with a valid port, so nothing but its place outside bin/ can be the
  // reason for the error.
  writeFile(temp / "secret.json", R"({"port": 1, "password": "x"})");
  // The real config has to go first, because symlink fails when the name is already taken.
  std::filesystem::remove(temp / "bin/peer.json");
  ASSERT_EQ(::symlink((temp / "secret.json").c_str(), (temp / "bin/peer.json").c_str()), 0);
  auto workspace = readWorkspace(temp / "bin");
  ASSERT_FALSE(workspace);
  EXPECT_THAT(workspace.error().message(), ::testing::HasSubstr("leads out of"));
}

}  // namespace
}  // namespace ze::exporter
