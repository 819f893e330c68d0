// `ze-local config` and `ze-local doctor` end to end: the settings with
// where each comes from, and the checks against a real HTTPS forge on
// loopback, real tools on PATH and real listening sockets.
#include "fixed_ports.h"
#include "fixtures/forge/forge_server.h"
#include "json/reader.h"
#include "tool_runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string_view>

namespace ze::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view standIns = ZE_TEST_SOURCE_DIR "/fixtures/platform/stand-ins";
// The port files and the expected messages in the doctor test spell out 46000, 46001 and 8080 as
// text, so a change to these constants has to be made there too.
constexpr int firstServicePort = 46000;
constexpr int caddyPort = 8080;

// Lines come without their newline. A last line that lacks one is still returned, and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one line of `text` that starts with `mark` ("✓", "✗") and holds `part`.
std::string checkLine(const std::string& text, std::string_view part) {
  // Returns the first match, so `part` has to be specific enough to single out one check. The
  // marks are several bytes long in UTF-8, which is why they are compared as strings and not as
  // characters.
  for (const std::string& line : linesOf(text))
    if ((line.starts_with("✓") || line.starts_with("✗")) && line.find(part) != std::string::npos) return line;
  // A placeholder instead of a failure: it starts with neither mark, so the caller's comparison
  // fails and its message names the part that was looked for.
  return "<no check line with " + std::string(part) + ">";
}

class DoctorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without
  // certificates.
  void SetUp() override { ASSERT_EQ(testing::sharedCertificates().Error, ""); }

  // Called by the test that needs a forge rather than from SetUp, since the config test works
  // without one. The .invalid domain never resolves, so the clone URLs serve only to be listed.
  // The two entries are the "2 repositories" expected later.
  void startForge(const std::vector<std::string>& flags = {}) {
    makeFolder(ws / "forge");
    std::string repos = R"([{"name": "ze-auth", "clone_url": "https://x.invalid/a.git"},)"
                        R"( {"name": "ze-peer", "clone_url": "https://x.invalid/p.git"}])";
    ASSERT_EQ(forge.start(testing::sharedCertificates().Files, ws / "forge", repos, flags), "");
  }

  // The tool runs in work/, so a test has to create that folder first. The variable in Env makes
  // the tool trust the test forge's certificate; a test that adds variables should append to Env
  // to keep it.
  ToolOptions options(std::vector<std::string> args, std::string path) const {
    ToolOptions o;
    o.Args = std::move(args);
    o.CWD = "work";
    o.Path = std::move(path);
    o.Env = {testing::sharedCertificates().Files.trustVariable()};
    return o;
  }
  // The stand-ins for flutter and swagger2pdf, then bin/ as given, then the system.
  std::string pathWith(const std::string& binEntry) const {
    return fmt::format("{}:{}:/usr/local/bin:/usr/bin:/bin", standIns, binEntry);
  }

  // Declared before the forge, so it is destroyed after it and the forge's folder outlasts the
  // server.
  TempFolder ws = makeWorkspace();
  testing::ForgeServer forge;
};

TEST_F(DoctorTest, ConfigShowsEachSettingWithWhereItComesFrom) {
  makeFolder(ws / "work");
  writeFile(ws / "home/.ze-local.yaml", "server: forge.example.com\nusername: team\n");
  ToolOptions o = options({"config"}, "/usr/bin:/bin");
  // Assigns Env instead of appending. That drops the certificate variable, which this test can do
  // without because it contacts no forge.
  o.Env = {{"ZE_LOCAL_TOKEN", "s3cret-token"}, {"ZE_LOCAL_CAPTURE_MEMORY", "1G"}};
  ToolResult result = runTool(ws, o);
  ASSERT_TRUE(result.Exit.exitedWith(0)) << result.Exit.describe() << result.Err;
  const std::string file = ws / "home/.ze-local.yaml";
  // Compared as a whole, so order and wording count. Between them the lines cover a value from the
  // file, from the environment, by default and not set at all.
  EXPECT_EQ(result.Out, "config file " + file + "\n" +
                            "  server = forge.example.com (the config file " + file + ")\n" +
                            "  username = team (the config file " + file + ")\n" +
                            "  low_speed_time = 60 (default)\n" +
                            "  token = *** (the environment variable ZE_LOCAL_TOKEN)\n" +
                            "  token_file is not set\n" +
                            "  capture_memory = 1G (the environment variable ZE_LOCAL_CAPTURE_MEMORY)\n" +
                            "  follow = false (default)\n" +
                            "  logs = false (default)\n" +
                            "  update = false (default)\n");
  // Looks for the start of the token only, so output that shows part of it fails as well.
  EXPECT_THAT(result.Out + result.Err, ::testing::Not(HasSubstr("s3cret")));

  o.Args = {"config", "--json"};
  ToolResult json = runTool(ws, o);
  ASSERT_TRUE(json.Exit.exitedWith(0)) << json.Exit.describe();
  auto document = json::parse(json.Out);
  ASSERT_TRUE(document) << json.Out;
  EXPECT_EQ(document->find("version")->asNumber(), 1);
  EXPECT_EQ(document->find("config_file")->asString(), file);
  const json::Array& settings = document->find("settings")->asArray();
  // Nine entries, one for each setting line in the text form and in the same order, which puts
  // token at index 3 and token_file at 4. It is an ASSERT because the next checks index into the
  // array.
  ASSERT_EQ(settings.size(), 9u);
  EXPECT_EQ(settings[3], json::Value(json::Object{{"key", "token"},
                                                  {"value", "***"},
                                                  {"source", "the environment variable ZE_LOCAL_TOKEN"}}));
  EXPECT_EQ(settings[4], json::Value(json::Object{{"key", "token_file"}, {"value", nullptr}, {"source", "unset"}}));
  EXPECT_THAT(json.Out, ::testing::Not(HasSubstr("s3cret")));
}

// A machine where everything is in place passes every check; each thing
// taken away turns its own line to ✗ with the fix, and the status to 1.
TEST_F(DoctorTest, EachCheckSaysWhatItFoundAndHowToFixIt) {
  for (const char* program : {"git", "go", "caddy"})
    if (std::system(fmt::format("command -v {} >/dev/null", program).c_str()) != 0)
      GTEST_SKIP() << program << " is not installed";
  // The messages under test name the ports, so the test cannot use free ones picked at run time.
  // It skips when it cannot have these.
  FixedPorts network({firstServicePort, firstServicePort + 1, caddyPort});
  if (!network.skipReason().empty()) GTEST_SKIP() << network.skipReason();
  startForge({"--token", "s3cret-token"});
  makeFolder(ws / "work/bin");
  writeFile(ws / "work/bin/auth.json", R"({"port": 46000})");
  writeFile(ws / "work/bin/peer.json", R"({"port": 46001})");
  // The forge has to be started before this line, because the file names the address it serves on.
  writeFile(ws / "home/.ze-local.yaml", fmt::format("server: {}\n", forge.server()));

  ToolOptions good = options({"doctor"}, pathWith(ws / "work/bin"));
  good.Env.emplace_back("ZE_LOCAL_TOKEN", "s3cret-token");
  ToolResult healthy = runTool(ws, good);
  EXPECT_TRUE(healthy.Exit.exitedWith(0)) << healthy.Exit.describe() << "\n" << healthy.Out;
  for (const char* tool : {"git", "go", "flutter", "swagger2pdf", "caddy"})
    EXPECT_THAT(checkLine(healthy.Out, std::string(tool) + " at "), StartsWith("✓")) << healthy.Out;
  EXPECT_EQ(checkLine(healthy.Out, "repositories"),
            fmt::format("✓ https://{}/api/v1/users/core/repos lists 2 repositories (certificate verified, token "
                        "accepted)",
                        forge.server()));
  EXPECT_EQ(checkLine(healthy.Out, "bin/ is"), "✓ bin/ is on PATH as " + (ws / "work/bin"));
  // The range comes from the port files, 46000 for auth and 46001 for peer; 8080 is caddy's.
  EXPECT_EQ(checkLine(healthy.Out, "ports"), "✓ ports 46000-46001 and 8080 are free");
  EXPECT_THAT(healthy.Out, ::testing::Not(HasSubstr("s3cret")));

  // A wrong token, bin/ only as a relative entry, flutter missing, and a port taken.
  ToolOptions bad = options({"doctor"}, fmt::format("bin:/usr/local/bin:/usr/bin:/bin"));
  bad.Env.emplace_back("ZE_LOCAL_TOKEN", "wrong-token");
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // 46000 + 1 = 46001, the port in peer.json. The socket stays open until doctor has returned, so
  // the port is in use for the whole check.
  address.sin_port = htons(firstServicePort + 1);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ToolResult sick = runTool(ws, bad);
  ::close(listener);
  EXPECT_TRUE(sick.Exit.exitedWith(1)) << sick.Exit.describe();
  EXPECT_EQ(checkLine(sick.Out, "flutter"),
            "✗ flutter is not on PATH; fix: install flutter and put its folder on PATH: the front end is built with it");
  // The part is "/repos" here because the wording after the URL differs from that of the line that
  // passed. The three checks together ask for the URL, the HTTP status and a mention of the token.
  EXPECT_THAT(checkLine(sick.Out, "/repos"), StartsWith("✗ https://"));
  EXPECT_THAT(checkLine(sick.Out, "/repos"), HasSubstr("401"));
  EXPECT_THAT(checkLine(sick.Out, "/repos"), HasSubstr("token"));
  EXPECT_EQ(checkLine(sick.Out, "bin/ is"),
            "✗ bin/ is on PATH only through a relative entry, which is never used; fix: "
            "PATH=\"$PWD/bin:$PATH\" ze-local localrun");
  EXPECT_THAT(checkLine(sick.Out, "port 46001"), StartsWith("✗ port 46001 is in use; fix: "));
  EXPECT_THAT(sick.Out, ::testing::Not(HasSubstr("wrong-token")));
}

}  // namespace
}  // namespace ze::e2e
