#include "builder/service_config.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ze::builder {
namespace {

using ze::testing::readFile;
using ze::testing::ScratchFolder;

constexpr int assignedPort = 46000;

// Sets the process's file-creation mask for one test and puts it back.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(UpdatePortInJsonFile, RewritesTheTopLevelPortAndSortsTheMembers) {
  ScratchFolder folder;
  const std::string input =
      folder.write("auth.json", R"({"name": "auth", "port": 8080, "db": {"port": 5432, "user": "a<b"}})");
  const std::string output = folder.file("out.json");

  const Result<bool> rewrite = updatePortInJSONFile(input, output, assignedPort);

  EXPECT_TRUE(rewrite == true);
  EXPECT_TRUE(rewrite) << rewrite.error().message();
  EXPECT_EQ(readFile(output),
            "{\n"
            "  \"db\": {\n"
            "    \"port\": 5432,\n"
            "    \"user\": \"a\\u003cb\"\n"
            "  },\n"
            "  \"name\": \"auth\",\n"
            "  \"port\": 46000\n"
            "}");
  EXPECT_EQ(readFile(input), R"({"name": "auth", "port": 8080, "db": {"port": 5432, "user": "a<b"}})");
}

struct RewriteCase {
  std::string_view Name;
  std::string_view Input;
  bool IsService;
  std::optional<std::string_view> Output;  // nullopt: no file is written
  std::optional<std::string_view> Error;   // after "decode <input>: "
};

TEST(UpdatePortInJsonFile, WritesOnlyConfigsWithAPort) {
  const RewriteCase cases[] = {
      {"port given as text", R"({"port": "8080"})", true, "{\n  \"port\": 46000\n}", std::nullopt},
      {"port null", R"({"port": null, "x": [1.0, 1e21, -0]})", true,
       "{\n  \"port\": 46000,\n  \"x\": [\n    1,\n    1e+21,\n    -0\n  ]\n}", std::nullopt},
      {"port an object", R"({"port": {"port": 1}})", true, "{\n  \"port\": 46000\n}", std::nullopt},
      {"later port wins", R"({"port": 1, "port": 2, "a": {}})", true, "{\n  \"a\": {},\n  \"port\": 46000\n}",
       std::nullopt},
      {"no port", R"({"name": "web"})", false, std::nullopt, std::nullopt},
      {"only Port", R"({"Port": 8080, "PORT": 1})", false, std::nullopt, std::nullopt},
      {"port only nested", R"({"db": {"port": 5432}})", false, std::nullopt, std::nullopt},
      {"empty object", "{}", false, std::nullopt, std::nullopt},
      {"null document", " null ", false, std::nullopt, std::nullopt},
      {"array", R"([{"port": 8080}])", false, std::nullopt, "the top level is an array, not an object"},
      {"text", R"("port")", false, std::nullopt, "the top level is a string, not an object"},
      {"number", "8080", false, std::nullopt, "the top level is a number, not an object"},
      {"not JSON", "port: 8080", false, std::nullopt,
       "invalid character 'p' looking for beginning of value at offset 0"},
      {"trailing data", R"({"port": 1} {})", false, std::nullopt,
       "invalid character '{' after top-level value at offset 12"},
      {"number out of range", R"({"port": 1, "big": 1e400})", false, std::nullopt,
       "number 1e400 is out of the range of a double at offset 19"},
      {"empty file", "", false, std::nullopt, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchFolder folder;
    const std::string input = folder.write("in.json", c.Input);
    const std::string output = folder.file("out.json");

    const Result<bool> rewrite = updatePortInJSONFile(input, output, assignedPort);

    EXPECT_EQ(rewrite == true, c.IsService);
    if (c.Error) {
      ASSERT_FALSE(rewrite);
      EXPECT_EQ(rewrite.error().message(), "decode " + input + ": " + std::string(*c.Error));
    } else {
      EXPECT_TRUE(rewrite) << rewrite.error().message();
    }
    if (c.Output) {
      EXPECT_EQ(readFile(output), *c.Output);
    } else {
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

TEST(UpdatePortInJsonFile, CreatesTheCopyWithAllPermissionsLessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    UmaskScope scope(mask);
    ScratchFolder folder;
    const std::string output = folder.file("out.json");
    const Result<bool> rewrite = updatePortInJSONFile(folder.write("in.json", R"({"port": 1})"), output, assignedPort);
    ASSERT_TRUE(rewrite == true);
    EXPECT_EQ(permissionsOf(output), 0777 & ~mask) << std::oct << mask;
  }
}

TEST(UpdatePortInJsonFile, TruncatesAnExistingCopyAndKeepsItsPermissions) {
  ScratchFolder folder;
  const std::string output = folder.write("out.json", std::string(4096, 'x'));
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);

  const Result<bool> rewrite = updatePortInJSONFile(folder.write("in.json", R"({"port": 1})"), output, 46001);

  EXPECT_TRUE(rewrite == true);
  EXPECT_EQ(readFile(output), "{\n  \"port\": 46001\n}");
  EXPECT_EQ(permissionsOf(output), mode_t{0640});
}

TEST(UpdatePortInJsonFile, ReportsFilesThatCannotBeReadOrWritten) {
  ScratchFolder folder;
  const std::string config = folder.write("in.json", R"({"port": 1})");
  const struct {
    std::string_view Name;
    std::string Input;
    std::string Output;
    std::string Error;
  } cases[] = {
      {"missing input", folder.file("missing.json"), folder.file("out.json"),
       "open " + folder.file("missing.json") + ": no such file or directory"},
      {"input is a folder", folder.path(), folder.file("out.json"), "read " + folder.path() + ": is a directory"},
      {"output folder missing", config, folder.file("no/out.json"),
       "open " + folder.file("no/out.json") + ": no such file or directory"},
      {"output is a folder", config, folder.path(), "open " + folder.path() + ": is a directory"},
      {"device full", config, "/dev/full", "write /dev/full: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Result<bool> rewrite = updatePortInJSONFile(c.Input, c.Output, assignedPort);
    EXPECT_FALSE(rewrite == true);
    ASSERT_FALSE(rewrite);
    EXPECT_EQ(rewrite.error().message(), c.Error);
  }
  EXPECT_FALSE(std::filesystem::exists(folder.file("out.json")));
  EXPECT_EQ(readFile(config), R"({"port": 1})");
}

// The copy is not written through a link a repository left at its name.
TEST(UpdatePortInJsonFile, RefusesALinkAtTheOutput) {
  ScratchFolder folder;
  const std::string config = folder.write("in.json", R"({"port": 1})");
  const std::string victim = folder.write("victim", "the user's own file\n");
  for (const std::string& target : {victim, folder.file("created-by-the-link")}) {
    SCOPED_TRACE(target);
    const std::string output = folder.file("out.json");
    ::unlink(output.c_str());
    ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);
    const Result<bool> rewrite = updatePortInJSONFile(config, output, assignedPort);
    EXPECT_FALSE(rewrite == true);
    ASSERT_FALSE(rewrite);
    EXPECT_EQ(rewrite.error().message(), "open " + output + ": too many levels of symbolic links");
  }
  EXPECT_EQ(readFile(victim), "the user's own file\n");
  EXPECT_FALSE(std::filesystem::exists(folder.file("created-by-the-link")));
}

// Inputs a repository could commit or link to: only a regular file of at
// most 64 MiB is read, and within the folder given as its root.
TEST(UpdatePortInJsonFile, ReadsOnlyARegularBoundedConfigInsideItsRoot) {
  ScratchFolder folder;
  const std::string repo = folder.file("repo");
  std::filesystem::create_directories(repo + "/conf");
  folder.write("repo/conf/real.json", R"({"port": 1})");
  folder.write("outside.json", R"({"port": 1})");
  std::filesystem::create_symlink("conf/real.json", repo + "/inside.json");
  std::filesystem::create_symlink("../outside.json", repo + "/updir.json");
  std::filesystem::create_symlink(folder.file("outside.json"), repo + "/absolute.json");
  std::filesystem::create_symlink("/dev/zero", repo + "/zero.json");
  ASSERT_EQ(::mkfifo((repo + "/fifo.json").c_str(), 0644), 0);
  // Sparse: one byte past the cap costs no disk.
  {
    const std::string big = repo + "/big.json";
    folder.write("repo/big.json", "");
    ASSERT_EQ(::truncate(big.c_str(), 64 * 1024 * 1024 + 1), 0);
  }
  folder.write("repo/atcap.json", R"({"port": 1})" + std::string(64 * 1024 * 1024 - 11, ' '));

  const struct {
    const char* name;
    std::string root;   // empty: no root given
    std::string error;  // empty: a service
  } cases[] = {
      {"inside.json", repo, ""},
      {"atcap.json", repo, ""},
      {"updir.json", repo, "open " + repo + "/updir.json: leads out of " + repo},
      {"absolute.json", repo, "open " + repo + "/absolute.json: leads out of " + repo},
      {"zero.json", repo, "open " + repo + "/zero.json: leads out of " + repo},
      {"zero.json", "", "read " + repo + "/zero.json: not a regular file"},
      {"fifo.json", repo, "read " + repo + "/fifo.json: not a regular file"},
      {"big.json", repo, "read " + repo + "/big.json: the file is larger than the limit of 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.root.empty() ? " without a root" : ""));
    const std::string output = folder.file("out.json");
    ::unlink(output.c_str());
    const Result<bool> rewrite = updatePortInJSONFile(repo + "/" + c.name, output, assignedPort, c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(rewrite == true);
      EXPECT_TRUE(rewrite) << rewrite.error().message();
    } else {
      EXPECT_FALSE(rewrite == true);
      ASSERT_FALSE(rewrite);
      EXPECT_EQ(rewrite.error().message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

}  // namespace
}  // namespace ze::builder
