/*
 * Checks updatePortInJSONFile, which reads a JSON config, replaces its top-level "port" and writes
 * the result to a second file. The call has three outcomes that the tests keep apart: true when a
 * copy was written, false when the config has no port and nothing is written, and an error. Each
 * test works in a temporary folder with real files, links and devices, because much of what is
 * checked is how files are opened: permissions, truncation, symbolic links, file types and size.
 * Error texts are compared whole, including the step that failed.
 */
#include "builder/service_config.h"

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ze::builder {
namespace {

using ze::testing::modeOf;
using ze::testing::readFile;
using ze::testing::ScopedUmask;
using ze::testing::TempFolder;
using ze::testing::writeFile;

// Differs from every port in the inputs, so finding it in an output means it was put there by the
// call.
constexpr int assignedPort = 46000;

TEST(UpdatePortInJsonFile, RewritesTheTopLevelPortAndSortsTheMembers) {
  TempFolder folder;
  const std::string input =
      writeFile(folder / "auth.json", R"({"name": "auth", "port": 8080, "db": {"port": 5432, "user": "a<b"}})");
  const std::string output = folder / "out.json";

  const Result<bool> rewrite = updatePortInJSONFile(input, output, assignedPort);

  // "rewrite == true" looks at the value inside the result, while "rewrite" alone only says that
  // there is no error. A config without a port passes the second check and not the first.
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
  // The config itself must stay as it was; only the copy gets the new port.
  EXPECT_EQ(readFile(input), R"({"name": "auth", "port": 8080, "db": {"port": 5432, "user": "a<b"}})");
}

// Output and Error are both nullopt for a valid config without a port, which is neither a service
// nor a failure.
struct RewriteCase {
  std::string_view Name;
  std::string_view Input;
  bool IsService;
  std::optional<std::string_view> Output;  // nullopt: no file is written
  std::optional<std::string_view> Error;   // after "decode <input>: "
};

TEST(UpdatePortInJsonFile, WritesOnlyConfigsWithAPort) {
  // What "port" holds does not matter, only that the key exists at the top level in exactly this
  // spelling; "Port" does not count. Other numbers are read as doubles and printed anew: 1.0
  // becomes 1, 1e21 becomes 1e+21 and -0 keeps its sign. This is why 1e400 fails the file even
  // though it has a port.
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
    // A new folder for each case, so that an out.json from an earlier case cannot upset the check
    // that no file was written.
    TempFolder folder;
    const std::string input = writeFile(folder / "in.json", c.Input);
    const std::string output = folder / "out.json";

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
      // Covers the failing configs as well: the input is decoded before the output is created.
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

TEST(UpdatePortInJsonFile, CreatesTheCopyWithAllPermissionsLessTheUmask) {
  // The expected modes are 0755 for 022, 0700 for 077 and 0777 for 0. With a mask of 0 nothing is
  // taken away, so that case shows the mode the file is really created with.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    ScopedUmask scope(mask);
    TempFolder folder;
    const std::string output = folder / "out.json";
    const Result<bool> rewrite =
        updatePortInJSONFile(writeFile(folder / "in.json", R"({"port": 1})"), output, assignedPort);
    ASSERT_TRUE(rewrite == true);
    EXPECT_EQ(modeOf(output), 0777 & ~mask) << std::oct << mask;
  }
}

TEST(UpdatePortInJsonFile, TruncatesAnExistingCopyAndKeepsItsPermissions) {
  TempFolder folder;
  // Far longer than the new content, which is 19 bytes. Without truncation 4077 of the old
  // characters would still follow it.
  const std::string output = writeFile(folder / "out.json", std::string(4096, 'x'));
  // Set explicitly because the mode writeFile leaves depends on the umask, and 0640 is not a mode
  // a new copy would get under the usual 022.
  ASSERT_EQ(::chmod(output.c_str(), 0640), 0);

  const Result<bool> rewrite = updatePortInJSONFile(writeFile(folder / "in.json", R"({"port": 1})"), output, 46001);

  EXPECT_TRUE(rewrite == true);
  EXPECT_EQ(readFile(output), "{\n  \"port\": 46001\n}");
  EXPECT_EQ(modeOf(output), mode_t{0640});
}

TEST(UpdatePortInJsonFile, ReportsFilesThatCannotBeReadOrWritten) {
  TempFolder folder;
  const std::string config = writeFile(folder / "in.json", R"({"port": 1})");
  // The first word of each message tells the step. A folder can be opened for reading and fails
  // only at the read, but opening it for writing fails at once. /dev/full opens normally and then
  // refuses every write for lack of space.
  const struct {
    std::string_view Name;
    std::string Input;
    std::string Output;
    std::string Error;
  } cases[] = {
      {"missing input", folder / "missing.json", folder / "out.json",
       "open " + (folder / "missing.json") + ": no such file or directory"},
      {"input is a folder", folder.path(), folder / "out.json", "read " + folder.path() + ": is a directory"},
      {"output folder missing", config, folder / "no/out.json",
       "open " + (folder / "no/out.json") + ": no such file or directory"},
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
  // Two cases fail on the input with this output name, so an output created before the input was
  // read would be left behind here.
  EXPECT_FALSE(std::filesystem::exists(folder / "out.json"));
  EXPECT_EQ(readFile(config), R"({"port": 1})");
}

// The copy is not written through a link a repository left at its name.
TEST(UpdatePortInJsonFile, RefusesALinkAtTheOutput) {
  TempFolder folder;
  const std::string config = writeFile(folder / "in.json", R"({"port": 1})");
  const std::string victim = writeFile(folder / "victim", "the user's own file\n");
  // One link points at an existing file, the other at a name that does not exist yet. An ordinary
  // open for writing would overwrite the first and create the second.
  for (const std::string& target : {victim, folder / "created-by-the-link"}) {
    SCOPED_TRACE(target);
    const std::string output = folder / "out.json";
    ::unlink(output.c_str());
    // symlink() fails if the name is taken, which is why the link of the previous round is removed
    // first.
    ASSERT_EQ(::symlink(target.c_str(), output.c_str()), 0);
    const Result<bool> rewrite = updatePortInJSONFile(config, output, assignedPort);
    EXPECT_FALSE(rewrite == true);
    ASSERT_FALSE(rewrite);
    // This is the system's text for ELOOP, the error open() gives when it is told not to follow a
    // link and finds one.
    EXPECT_EQ(rewrite.error().message(), "open " + output + ": too many levels of symbolic links");
  }
  EXPECT_EQ(readFile(victim), "the user's own file\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "created-by-the-link"));
}

// Inputs a repository could commit or link to: only a regular file of at
// most 64 MiB is read, and within the folder given as its root.
TEST(UpdatePortInJsonFile, ReadsOnlyARegularBoundedConfigInsideItsRoot) {
  TempFolder folder;
  const std::string repo = folder / "repo";
  std::filesystem::create_directories(repo + "/conf");
  writeFile(folder / "repo/conf/real.json", R"({"port": 1})");
  writeFile(folder / "outside.json", R"({"port": 1})");
  // Relative targets count from the folder that holds the link: this one stays within the
  // repository, while the next climbs out with "..".
  std::filesystem::create_symlink("conf/real.json", repo + "/inside.json");
  std::filesystem::create_symlink("../outside.json", repo + "/updir.json");
  std::filesystem::create_symlink(folder / "outside.json", repo + "/absolute.json");
  // Reading /dev/zero never reaches an end, so it has to be turned away by its type or place and
  // not by reading it.
  std::filesystem::create_symlink("/dev/zero", repo + "/zero.json");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a call that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((repo + "/fifo.json").c_str(), 0644), 0);
  // Sparse: one byte past the cap costs no disk.
  {
    const std::string big = repo + "/big.json";
    writeFile(folder / "repo/big.json", "");
    ASSERT_EQ(::truncate(big.c_str(), 64 * 1024 * 1024 + 1), 0);
  }
  // The JSON text is 11 characters, so the padding brings the file to exactly 64 MiB, the largest
  // size accepted. Whitespace after the value is valid JSON and leaves the result unchanged.
  writeFile(folder / "repo/atcap.json", R"({"port": 1})" + std::string(64 * 1024 * 1024 - 11, ' '));

  // zero.json appears twice because a root changes which rule stops it: with one, the link is
  // refused for leading out; without one, the file type is what counts.
  const struct {
    const char* Name;
    std::string Root;   // empty: no root given
    std::string Error;  // empty: a service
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
    SCOPED_TRACE(std::string(c.Name) + (c.Root.empty() ? " without a root" : ""));
    // The copy from an earlier accepted case is removed, or the check below that a refused config
    // leaves no output would find it.
    const std::string output = folder / "out.json";
    ::unlink(output.c_str());
    const Result<bool> rewrite = updatePortInJSONFile(repo + "/" + c.Name, output, assignedPort, c.Root);
    if (c.Error.empty()) {
      EXPECT_TRUE(rewrite == true);
      EXPECT_TRUE(rewrite) << rewrite.error().message();
    } else {
      EXPECT_FALSE(rewrite == true);
      ASSERT_FALSE(rewrite);
      EXPECT_EQ(rewrite.error().message(), c.Error);
      EXPECT_FALSE(std::filesystem::exists(output));
    }
  }
}

}  // namespace
}  // namespace ze::builder
