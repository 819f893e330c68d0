/*
 * Checks how settings are gathered from a file and the environment, and how a misspelt word is
 * matched to a known one. Most tests write files into a temporary folder, run the loader with a
 * map standing in for the environment, then compare all of standard error and one setting, so a
 * surplus or missing message line fails too. A file that is refused still yields usable settings
 * plus a warning; the failed results expected here are those for a home directory that is needed
 * but not defined. The remaining tests build settings directly or call the name and distance
 * helpers, and touch no files.
 */
#include "cli/config.h"
#include "cli/did_you_mean.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_state.h"
#include "support/stream_capture.h"
#include "support/temp_folder.h"

namespace ze::cli {
namespace {

namespace fs = std::filesystem;
using ze::testing::ScopedEnvVar;
using ze::testing::ScopedWorkingDirectory;
using ze::testing::StreamCapture;
using ze::testing::TempFolder;

// A fresh temporary folder per test, removed afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  std::string path(const std::string& relative) const { return root / relative; }

  // Makes the parent folders first, since an output stream does not create them. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before a later load
  // reads it.
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream(path(relative)) << text;
  }

  // initConfig with only the given environment variables, and what it wrote
  // to standard error.
  struct Outcome {
    // The type is written with its namespace because the member of the same name hides it inside
    // this struct.
    Result<cli::Settings> Settings;
    std::string Err;
  };
  // An empty `cfgFile` asks for the search in the home folder; any other value is taken as the
  // --config flag.
  Outcome load(const std::string& cfgFile, std::map<std::string, std::string> environment) const {
    // The map is captured by copy because the lookup may still be asked after this method has
    // returned, when a test reads a setting from the outcome.
    EnvironmentLookup lookup = [environment](const std::string& name) -> std::optional<std::string> {
      auto entry = environment.find(name);
      if (entry == environment.end()) return std::nullopt;
      return entry->second;
    };
    StreamCapture capture(STDERR_FILENO);
    auto settings = initConfig(cfgFile, lookup);
    // The parts of a braced list are evaluated from left to right, and the loader has already
    // finished by then, so the captured text holds all it wrote.
    return {std::move(settings), capture.finish()};
  }

  TempFolder root;
};

// Most cases put two candidates side by side to pin one step of the search order. The content is
// read as YAML whatever the extension says: "server: t" in .ze-local.toml gives "t", while "server
// = 't'" there is refused. The first candidate that is a file settles the search, even when it
// turns out to be malformed.
TEST_F(ConfigTest, HomeSearchTakesTheFirstCandidateAndReadsItAsYaml) {
  // File name -> contents; a null content makes a folder of that name.
  struct Case {
    const char* Name;
    // An empty text and a null differ: the first makes an empty file, which is used and reported,
    // the second a folder, which the search passes over.
    std::vector<std::pair<std::string, std::optional<std::string>>> Files;
    std::optional<std::string> Reported;  // file name in the message, if any
    std::string Server;                   // the server setting afterwards
    std::string Warning = {};             // why the file was not used, if it was not
  };
  const Case cases[] = {
      {"yaml alone", {{".ze-local.yaml", "server: y\n"}}, ".ze-local.yaml", "y"},
      {"json before yaml, read as YAML",
       {{".ze-local.json", "server: from-json\n"}, {".ze-local.yaml", "server: y\n"}},
       ".ze-local.json",
       "from-json"},
      {"a folder is skipped",
       {{".ze-local.json", std::nullopt}, {".ze-local.yaml", "server: y\n"}},
       ".ze-local.yaml",
       "y"},
      {"toml before yaml",
       {{".ze-local.toml", "server: t\n"}, {".ze-local.yaml", "server: y\n"}},
       ".ze-local.toml",
       "t"},
      {"yml before properties",
       {{".ze-local.properties", "server: p\n"}, {".ze-local.yml", "server: m\n"}},
       ".ze-local.yml",
       "m"},
      {"env before ini", {{".ze-local.ini", "server: i\n"}, {".ze-local.env", "server: e\n"}}, ".ze-local.env", "e"},
      {"ini before the bare name",
       {{".ze-local", "server: b\n"}, {".ze-local.ini", "server: i\n"}},
       ".ze-local.ini",
       "i"},
      {"the bare name last", {{".ze-local", "server: b\n"}}, ".ze-local", "b"},
      {"a TOML text under .toml is not YAML",
       {{".ze-local.toml", "server = 't'\n"}},
       std::nullopt,
       "",
       "the config file ~/.ze-local.toml cannot be parsed as YAML: the document is not a mapping; its settings are "
       "not used"},
      {"a malformed first candidate is not passed over",
       {{".ze-local.json", "server: [\n"}, {".ze-local.yaml", "server: y\n"}},
       std::nullopt,
       "",
       "the config file ~/.ze-local.json cannot be parsed as YAML: line 2: end of sequence flow not found; its "
       "settings are not used"},
      {"an empty file is an empty config", {{".ze-local.yaml", ""}}, ".ze-local.yaml", ""},
      {"other names are not candidates",
       {{"ze-local.yaml", "server: n\n"}, {".ze-local.YAML", "server: n\n"}},
       std::nullopt,
       ""},
      {"nothing there", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The distance between the element's address and the array's start is the case's index, so the
    // first case gets "home-0". This needs `c` to be a reference, not a copy. Separate folders
    // keep one case's files out of the next one's search.
    std::string home = path(std::string("home-") + std::to_string(&c - cases));
    fs::create_directories(home);
    for (const auto& [name, text] : c.Files) {
      if (text)
        std::ofstream(home + "/" + name) << *text;
      else
        fs::create_directories(home + "/" + name);
    }
    auto outcome = load("", {{"HOME", home}});
    // Holds for refused files as well, and must stop the test on failure because the lines below
    // dereference the result.
    ASSERT_TRUE(outcome.Settings);
    // Each part is either one whole line or nothing, so a case with neither expects complete
    // silence. The parentheses matter: "+" binds tighter than "?:".
    EXPECT_EQ(outcome.Err, (c.Reported ? "Using config file: " + home + "/" + *c.Reported + "\n" : "") +
                               (c.Warning.empty() ? "" : "warning: " + c.Warning + "\n"));
    EXPECT_EQ(outcome.Settings->getString("server"), c.Server);
  }
}

TEST_F(ConfigTest, HomeIsMadeAbsoluteAndCleaned) {
  write("y/.ze-local.yaml", "server: s\n");
  // The folder must exist for "x/../y" to be a real path, as the system resolves ".." only through
  // an existing folder.
  fs::create_directories(path("x"));
  // "//" shrinks to "/", "x/.." cancels out and "/./" and the last slash drop away, which leaves
  // "/y" below the root.
  auto outcome = load("", {{"HOME", root.path() + "//x/../y/./"}});
  ASSERT_TRUE(outcome.Settings);
  EXPECT_EQ(outcome.Err, "Using config file: " + root.path() + "/y/.ze-local.yaml\n");

  // A relative HOME is taken from the working directory.
  auto relative = [&] {
    // Lives only inside the lambda, so the working directory is changed for the load alone and not
    // for the assertions, which may leave the test early.
    ScopedWorkingDirectory inRoot(root.path());
    return load("", {{"HOME", "x/../y"}});
  }();
  ASSERT_TRUE(relative.Settings);
  EXPECT_EQ(relative.Err, "Using config file: " + root.path() + "/y/.ze-local.yaml\n");
}

TEST_F(ConfigTest, MissingHomeIsAnErrorOnlyWithoutConfigFlag) {
  // An unset HOME and an empty one must give the same error. The first element spells out its type
  // because the braced second one takes its type from it.
  for (const auto& environment : {std::map<std::string, std::string>{}, {{"HOME", ""}}}) {
    auto outcome = load("", environment);
    ASSERT_FALSE(outcome.Settings);
    EXPECT_EQ(outcome.Settings.error().message(), "$HOME is not defined");
    EXPECT_EQ(outcome.Err, "");  // told by the command, not the loader
  }
  write("c.yaml", "server: s\n");
  // The environment is empty here, so success shows that a file named by the flag is read without
  // any home directory.
  auto withFlag = load(path("c.yaml"), {});
  ASSERT_TRUE(withFlag.Settings);
  EXPECT_EQ(withFlag.Err, "Using config file: " + path("c.yaml") + "\n");
}

TEST_F(ConfigTest, ConfigFlagReadsThatFileInTheFormatOfItsExtension) {
  // Written only to make the folder "sub", through which one case's path "sub/../c.yaml" goes.
  write("sub/keep", "");
  write("c.yaml", "server: y\n");
  write("c.toml", "server = \"t\"\n");
  write("c.env", "SERVER=e\n");
  write("c.tfvars", "server = \"h\"\n");
  write("yaml-in.json", "server: y\n");
  write("c.txt", "server: y\n");
  write("noext", "server: y\n");
  write("dir.yaml/config", "server: y\n");
  write("bad.yaml", "server: [\n");
  // Its value "home" would show up if a refused --config file made the loader fall back to the
  // home search; those cases expect an empty server instead.
  write("home/.ze-local.yaml", "server: home\n");
  // The name has an accepted extension, so the case gets past the check of the name and fails on
  // reading a folder.
  fs::create_directories(path("folder.yaml"));

  struct Case {
    std::string Flag;
    bool Reported;
    std::string Server;
    std::string Warning = {};  // after the file's name
  };
  // The extensions and their order are part of the expected message, so a change to the list of
  // formats must be repeated here.
  const std::string extensions =
      "is not read: its name does not end in .json, .toml, .yaml, .yml, .properties, .props, .prop, .hcl, "
      ".tfvars, .dotenv, .env, .ini";
  // The text "server: y" is accepted under .ze-local.json by the home search but refused here, at
  // offset 0, since its first character "s" cannot begin a JSON value. In c.env the key is SERVER,
  // yet it is found as "server".
  const Case cases[] = {
      {path("c.yaml"), true, "y"},
      {root.path() + "/sub/../c.yaml", true, "y"},  // reported as written, not cleaned
      {path("c.toml"), true, "t"},
      {path("c.env"), true, "e"},
      {path("c.tfvars"), true, "h"},
      // JSON rules, unlike the home search
      {path("yaml-in.json"), false, "",
       "cannot be parsed: invalid character 's' looking for beginning of value at offset 0; its settings are not "
       "used"},
      {path("c.txt"), false, "", extensions},
      {path("noext"), false, "", extensions},
      {path("dir.yaml/config"), false, "", extensions},  // a folder's dot is no extension
      {path("bad.yaml"), false, "",
       "cannot be parsed: line 2: end of sequence flow not found; its settings are not used"},
      {path("missing.yaml"), false, "", "named by --config does not exist"},
      {path("folder.yaml"), false, "", "cannot be read: read " + path("folder.yaml") + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flag);
    // The home directory holds a file too: the flag must win over it.
    auto outcome = load(c.Flag, {{"HOME", path("home")}});
    ASSERT_TRUE(outcome.Settings);
    EXPECT_EQ(outcome.Err,
              (c.Reported ? "Using config file: " + c.Flag + "\n" : "") +
                  (c.Warning.empty() ? "" : "warning: the config file " + c.Flag + " " + c.Warning + "\n"));
    EXPECT_EQ(outcome.Settings->getString("server"), c.Server);
  }
}

// A settings file is a few hundred bytes: past 1 MiB it is neither parsed
// nor used, and one line says so, whether it is found in the home folder or
// named by --config, and also when it is no regular file (no size to look
// at beforehand).
TEST_F(ConfigTest, FileOverOneMiBIsIgnoredWithOneLine) {
  // 1048576 bytes. The files below are exactly this long or one byte longer, which pins that the
  // limit itself is still accepted.
  constexpr size_t limit = size_t{1} << 20;
  // YAML and TOML alike: the setting, then a comment up to `size` bytes.
  auto settingsOf = [](size_t size) {
    std::string text = "server = \"big\"\n#";
    // The fixed text is 16 bytes and the final newline one more, so a size of 1048576 takes
    // 1048559 filler characters. Sizes below 17 would wrap the unsigned subtraction round to a
    // huge count.
    return text + std::string(size - text.size() - 1, 'x') + "\n";
  };
  write("home/.ze-local.toml", settingsOf(limit + 1));
  write("over.toml", settingsOf(limit + 1));
  write("exact.toml", settingsOf(limit));
  // Reading this device never reaches an end, so the loader has to stop by counting what it has
  // read. The link's .yaml name gets it past the check of the extension.
  fs::create_symlink("/dev/zero", path("endless.yaml"));

  struct Case {
    std::string Flag;  // empty: the home search
    // All of standard error, not just the part after the file's name.
    std::string Err;
    std::string Server;
  };
  const std::string refused = " is not read: the file is larger than the limit of 1 MiB\n";
  const std::string told = "warning: the config file ";
  // The file found in the home folder is named with "~", those given by the flag as they were
  // written.
  const Case cases[] = {
      {"", told + "~/.ze-local.toml" + refused, ""},
      {path("over.toml"), told + path("over.toml") + refused, ""},
      {path("endless.yaml"), told + path("endless.yaml") + refused, ""},
      {path("exact.toml"), "Using config file: " + path("exact.toml") + "\n", "big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flag);
    auto outcome = load(c.Flag, {{"HOME", path("home")}});
    ASSERT_TRUE(outcome.Settings);
    EXPECT_EQ(outcome.Err, c.Err);
    EXPECT_EQ(outcome.Settings->getString("server"), c.Server);
  }
}

TEST_F(ConfigTest, RelativeConfigFlagIsReportedAsWritten) {
  write("c.yaml", "server: y\n");
  auto outcome = [&] {
    // The relative path is opened while this is in force; the setting is read later, after the
    // directory has been restored, from what was already loaded.
    ScopedWorkingDirectory inRoot(root.path());
    return load("./c.yaml", {});
  }();
  ASSERT_TRUE(outcome.Settings);
  EXPECT_EQ(outcome.Err, "Using config file: ./c.yaml\n");
  EXPECT_EQ(outcome.Settings->getString("server"), "y");
}

TEST(Settings, EnvironmentOverridesFileAndFallback) {
  std::map<std::string, std::string> environment = {
      {"ZE_LOCAL_SERVER", "from-env"}, {"USERNAME", "leaked"}, {"ZE_LOCAL_DB_PORT", "6000"},
      {"ZE_LOCAL_LOG_LEVEL", "debug"}, {"ZE_LOCAL_EMPTY", ""},
  };
  // The file's values are passed in directly. The lookup refers to `environment`, which is
  // declared first and so outlives the settings that use it.
  Settings settings({{"server", "from-file"}, {"username", "file-user"}, {"empty", "file"}, {"only", "file"}},
                    [&](const std::string& name) -> std::optional<std::string> {
                      auto entry = environment.find(name);
                      if (entry == environment.end()) return std::nullopt;
                      return entry->second;
                    });
  struct {
    const char* Key;
    const char* Expected;
  } cases[] = {
      {"server", "from-env"},                        // the variable beats the file
      {"SERVER", "from-env"},                        // keys are case-insensitive
      {"username", "file-user"},                     // USERNAME has no prefix and does not count
      {"db.port", "6000"},                           // a key the file does not have
      {"log-level", "debug"},    {"empty", "file"},  // set but empty counts as unset
      {"only", "file"},          {"absent", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings.getString(c.Key, "fallback"), c.Expected) << c.Key;
  // Without a fallback, a key found in neither place gives no value, which callers can tell from
  // an empty one.
  EXPECT_EQ(settings.find("absent"), std::nullopt);
}

// The name is the prefix plus the key in capitals, with "." and "-" both turned into "_". Keys
// that differ only in those characters therefore share one variable.
TEST(Settings, EnvironmentNames) {
  EXPECT_EQ(environmentName("server"), "ZE_LOCAL_SERVER");
  EXPECT_EQ(environmentName("db.Port"), "ZE_LOCAL_DB_PORT");
  EXPECT_EQ(environmentName("log-level"), "ZE_LOCAL_LOG_LEVEL");
}

TEST_F(ConfigTest, DefaultLoaderUsesTheProcessEnvironment) {
  write(".ze-local.yaml", "server: from-file\nusername: file-user\n");
  ScopedEnvVar home("HOME", root.path());
  ScopedEnvVar server("ZE_LOCAL_SERVER", "from-env");
  // Unset on purpose, like the branch variable below, so that values in the environment of whoever
  // runs the tests cannot displace the file's value or the fallback.
  ScopedEnvVar username("ZE_LOCAL_USERNAME", std::nullopt);
  ScopedEnvVar unprefixed("SERVER", "leaked");
  ScopedEnvVar branch("ZE_LOCAL_BRANCH", std::nullopt);

  StreamCapture capture(STDERR_FILENO);
  // Called without a lookup, which makes the loader read the real process environment set up
  // above.
  auto settings = initConfig("");
  std::string err = capture.finish();
  ASSERT_TRUE(settings);
  EXPECT_EQ(err, "Using config file: " + root.path() + "/.ze-local.yaml\n");
  EXPECT_EQ(settings->getString("server"), "from-env");
  EXPECT_EQ(settings->getString("username"), "file-user");
  EXPECT_EQ(settings->getString("branch", "main"), "main");

  // Overrides HOME a second time. Locals are destroyed in reverse order, so this override ends
  // before the one made at the top of the test.
  ScopedEnvVar homeUnset("HOME", std::nullopt);
  StreamCapture noHome(STDERR_FILENO);
  EXPECT_FALSE(initConfig(""));
  EXPECT_EQ(noHome.finish(), "");
}

// The home folder exists but holds no candidate, which is no error and prints nothing; the
// settings then rest on the environment alone.
TEST_F(ConfigTest, EnvironmentStillWorksWithoutAFile) {
  auto outcome = load("", {{"HOME", root.path()}, {"ZE_LOCAL_SERVER", "s"}});
  ASSERT_TRUE(outcome.Settings);
  EXPECT_EQ(outcome.Err, "");
  EXPECT_EQ(outcome.Settings->getString("server"), "s");
}

// A key the tool does not read is named, with the known key it most likely
// stands for; the known keys are used as ever.
TEST_F(ConfigTest, UnknownKeysAreNamedWithTheClosestKnownOne) {
  // The nested "port" under "db" becomes the key "db.port". In a double-quoted YAML key "\e"
  // stands for the escape character, which must come out as the visible text "\x1b" rather than
  // reach the terminal raw.
  write("c.yaml", "sever: s\nusername: u\ntoken_fiel: t\ndb:\n  port: 5\ncapture-memory: 1k\n\"\\e[31m\": x\n");
  auto outcome = load(path("c.yaml"), {});
  ASSERT_TRUE(outcome.Settings);
  const std::string file = path("c.yaml");
  // The escape byte 0x1b sorts before the letters, so that key comes first. "username" is a known
  // key and gets no line, and "db.port" has no known key near enough to suggest.
  EXPECT_EQ(outcome.Err, "Using config file: " + file + "\n" +
                             // In the map's order, which is the keys' byte order.
                             "warning: unknown key \"\\x1b[31m\" in " + file + "\n" +
                             "warning: unknown key \"capture-memory\" in " + file +
                             "; did you mean \"capture_memory\"?\n" + "warning: unknown key \"db.port\" in " + file +
                             "\n" + "warning: unknown key \"sever\" in " + file + "; did you mean \"server\"?\n" +
                             "warning: unknown key \"token_fiel\" in " + file + "; did you mean \"token_file\"?\n");
  EXPECT_EQ(outcome.Settings->getString("username"), "u");
}

TEST(DidYouMean, CountsEditsAndPicksTheClosestWithinTwo) {
  struct Case {
    std::string Word;
    std::vector<std::string> Candidates;
    std::optional<std::string> Expected;
  };
  const std::vector<std::string> commands = {"completion", "help", "localbuild", "localrun"};
  // "locarun" lacks one letter of "localrun", while "build" needs five insertions to become
  // "localbuild", beyond the two allowed. "--job" is one edit from "--jobs" and two from "--json".
  // The empty word is at least four edits from each command.
  const Case cases[] = {
      {"localbiuld", commands, "localbuild"},  // two letters swapped: one edit
      {"locarun", commands, "localrun"},
      {"lcalbuild", commands, "localbuild"},
      {"build", commands, std::nullopt},          // too far from all
      {"localrun", commands, std::nullopt},       // the word itself is no suggestion
      {"--job", {"--jobs", "--json"}, "--jobs"},  // equal distance: the first
      {"", commands, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(closestMatch(c.Word, c.Candidates), c.Expected) << c.Word;
  EXPECT_EQ(editDistance("sever", "server"), 1u);
  // A swap of two neighbouring letters counts as one edit; counted as plain substitutions it would
  // be two.
  EXPECT_EQ(editDistance("ab", "ba"), 1u);
  EXPECT_EQ(editDistance("", "abc"), 3u);
  // Two substitutions, "k" to "s" and "e" to "i", and an added "g".
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace ze::cli
