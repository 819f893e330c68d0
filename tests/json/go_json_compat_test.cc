// The JSON reader and writer against Go's encoding/json, the library the
// platform's services are written with: a small Go program (gojson/) reads
// each document into a generic map, sets "port" and prints
// json.MarshalIndent(data, "", "  "); ours must print the same bytes and
// accept and refuse the same documents.
//
// Backspace and form feed are kept out of these documents: Go 1.19 writes
// them as \u0008 and \u000c, newer Go and our writer as \b and \f. The unit
// tests of the writer cover those two.
#include "builder/service_config.h"
#include "json/reader.h"
#include "json/writer.h"

#include "support/files.h"
#include "support/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ze::builder {
namespace {

using ze::testing::readFile;
using ze::testing::TempFolder;
using ze::testing::writeFile;

constexpr int assignedPort = 46000;
const std::string corpusDir = std::string(ZE_TEST_SOURCE_DIR) + "/json/json_corpus";

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

struct CommandResult {
  int Status;  // exit status, or -1 when killed by a signal
  std::string Out;
};

CommandResult runShell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Builds gojson once, with the real `go build`, into the build tree.
class GoJsonCompat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (runShell("command -v go >/dev/null 2>&1").Status != 0) {
      skipReason_ = "go is not installed (no `go` in PATH)";
      return;
    }
    const std::string out = std::string(ZE_TEST_JSON_BINARY_DIR) + "/gojson";
    const std::string command = fmt::format(
        "cd {} && env GOCACHE={} GOPATH={} GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOENV=off GOWORK=off "
        "CGO_ENABLED=0 go build -o {} . 2>&1",
        shellQuote(std::string(ZE_TEST_SOURCE_DIR) + "/json/gojson"), shellQuote(out + "/gocache"),
        shellQuote(out + "/gopath"), shellQuote(out + "/gojson"));
    const CommandResult built = runShell(command);
    buildError_ = built.Status == 0 ? "" : fmt::format("go build failed ({}): {}", built.Status, built.Out);
    tool_ = out + "/gojson";
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_EQ(buildError_, "");
  }

  // Go's rewrite of `file`, or nullopt when Go refuses the document.
  static std::optional<std::string> goRewrite(const std::string& file) {
    CommandResult result =
        runShell(fmt::format("{} {} {} 2>/dev/null", shellQuote(tool_), shellQuote(file), assignedPort));
    if (result.Status == 1) return std::nullopt;
    EXPECT_EQ(result.Status, 0) << file;
    return std::move(result.Out);
  }

  static bool goAccepts(const std::string& file) {
    const int status = runShell(fmt::format("{} -check {} 2>/dev/null", shellQuote(tool_), shellQuote(file))).Status;
    EXPECT_TRUE(status == 0 || status == 1) << file;
    return status == 0;
  }

  // The same rewrite with our reader and writer; nullopt when refused.
  static std::optional<std::string> ourRewrite(const std::string& text) {
    auto document = json::parse(text);
    if (!document) return std::nullopt;
    if (document->isNull()) document->Data = json::Object{};
    if (!document->isObject()) return std::nullopt;
    document->asObject()["port"] = json::Value(assignedPort);
    return json::writeIndented(*document);
  }

  // Compares both on one file; also through updatePortInJSONFile when the
  // document has a top-level port.
  static void expectSameRewrite(const std::string& file) {
    SCOPED_TRACE(file);
    const std::string text = readFile(file).value_or("");
    const std::optional<std::string> theirs = goRewrite(file);
    ASSERT_TRUE(theirs) << "Go refuses the document";
    const std::optional<std::string> ours = ourRewrite(text);
    ASSERT_TRUE(ours) << json::parse(text).error().message();
    EXPECT_EQ(*ours, *theirs);

    auto document = json::parse(text);
    if (document->isObject() && document->find("port") != nullptr) {
      TempFolder folder;
      const Result<bool> rewrite = updatePortInJSONFile(file, folder / "out.json", assignedPort);
      EXPECT_TRUE(rewrite == true);
      EXPECT_EQ(readFile(folder / "out.json"), *theirs);
    }
  }

  static std::vector<std::string> corpusFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static inline std::string skipReason_;
  static inline std::string buildError_;
  static inline std::string tool_;
};

TEST_F(GoJsonCompat, WritesTheCorpusByteForByteLikeGo) {
  const auto files = corpusFiles(corpusDir);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) expectSameRewrite(file);
}

TEST_F(GoJsonCompat, RefusesTheDocumentsGoRefuses) {
  const auto files = corpusFiles(corpusDir + "/invalid");
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(goRewrite(file)) << "Go accepts the document";
    TempFolder folder;
    const Result<bool> rewrite = updatePortInJSONFile(file, folder / "out.json", assignedPort);
    EXPECT_FALSE(rewrite == true);
    EXPECT_FALSE(rewrite);
    EXPECT_FALSE(std::filesystem::exists(folder / "out.json"));
  }
}

// Random doubles as bit patterns, in 17 digits, and random decimal texts of
// many lengths and exponents: parsing rounds them and writing finds the
// shortest form, both exactly as Go does.
TEST_F(GoJsonCompat, WritesRandomNumbersLikeGo) {
  std::mt19937_64 random(46000);
  std::string text = "{\"bits\": [";
  for (int i = 0; i < 4000; ++i) {
    double number = 0;
    std::uint64_t bits = random();
    std::memcpy(&number, &bits, sizeof number);
    if (!std::isfinite(number)) number = 0.5;
    text += fmt::format("{}{:.17g}", i ? ", " : "", number);
  }
  text += "], \"texts\": [";
  for (int i = 0; i < 4000; ++i) {
    std::string literal = random() % 2 ? "-" : "";
    const int integerDigits = static_cast<int>(random() % 25);
    if (integerDigits == 0) {
      literal += "0";
    } else {
      literal += static_cast<char>('1' + random() % 9);
      for (int d = 1; d < integerDigits; ++d) literal += static_cast<char>('0' + random() % 10);
    }
    if (random() % 2) {
      literal += ".";
      const int fractionDigits = 1 + static_cast<int>(random() % 20);
      for (int d = 0; d < fractionDigits; ++d) literal += static_cast<char>('0' + random() % 10);
    }
    if (random() % 3) literal += fmt::format("e{}", static_cast<int>(random() % 620) - 330 - integerDigits);
    text += (i ? ", " : "") + literal;
  }
  text += "], \"integers\": [";
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t magnitude = random() >> (random() % 64);
    text += fmt::format("{}{}{}", i ? ", " : "", i % 2 ? "-" : "", magnitude);
  }
  text += "]}";
  TempFolder folder;
  expectSameRewrite(writeFile(folder / "numbers.json", text));
}

// Random texts as keys and values: raw and escaped characters, invalid
// UTF-8, lone and paired surrogates, characters that must be escaped.
TEST_F(GoJsonCompat, WritesRandomTextsLikeGo) {
  std::mt19937_64 random(8080);
  const char* const escapes[] = {"\\\"", "\\\\", "\\/", "\\n", "\\r", "\\t"};
  const char* const special[] = {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBF\xBD", "\x7F", "'"};
  auto randomText = [&] {
    std::string literal;
    const int pieces = static_cast<int>(random() % 12);
    for (int p = 0; p < pieces; ++p) {
      switch (random() % 7) {
        case 0: {
          const char ch = static_cast<char>(0x20 + random() % 0x5F);
          literal += ch == '"' || ch == '\\' ? 'x' : ch;
          break;
        }
        case 1:
          literal += static_cast<char>(0x80 + random() % 0x80);
          break;
        case 2:
          literal += escapes[random() % std::size(escapes)];
          break;
        case 3:
          literal += special[random() % std::size(special)];
          break;
        case 4: {
          std::uint32_t unit = static_cast<std::uint32_t>(random() % 0x10000);
          if (unit == 0x08 || unit == 0x0C) unit = 0x1F;  // see the top of this file
          if (random() % 3 == 0) unit = 0xD800 + static_cast<std::uint32_t>(random() % 0x800);
          literal += random() % 2 ? fmt::format("\\u{:04x}", unit) : fmt::format("\\u{:04X}", unit);
          break;
        }
        case 5: {
          const std::uint32_t cp = 0x10000 + static_cast<std::uint32_t>(random() % 0x100000);
          literal += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + (cp & 0x3FF));
          break;
        }
        default: {
          const char* const valid[] = {"\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xDF\xBF"};
          literal += valid[random() % std::size(valid)];
        }
      }
    }
    return literal;
  };
  std::string text = "{";
  for (int i = 0; i < 3000; ++i) {
    text += fmt::format("{}\"{}\": [\"{}\", {{\"{}\": \"{}\"}}]", i ? ", " : "", randomText(), randomText(),
                        randomText(), randomText());
  }
  text += "}";
  TempFolder folder;
  expectSameRewrite(writeFile(folder / "texts.json", text));
}

TEST_F(GoJsonCompat, NestsAsDeepAsGoAndWritesDeepDocumentsLikeGo) {
  TempFolder folder;
  auto deep = [](std::size_t levels) {
    std::string text = "{\"d\": ";
    for (std::size_t i = 0; i < levels; ++i) text += i % 3 == 2 ? "{\"k\": " : "[";
    text += "1";
    for (std::size_t i = levels; i-- > 0;) text += i % 3 == 2 ? "}" : "]";
    return text + "}";
  };
  expectSameRewrite(writeFile(folder / "deep_1000.json", deep(999)));
  // The top-level object is one level: 10000 in all is allowed, one more is not.
  for (const std::size_t levels : {json::maxDepth - 1, json::maxDepth}) {
    SCOPED_TRACE(levels + 1);
    const std::string text = deep(levels);
    const std::string file = writeFile(folder / "deep.json", text);
    const bool accepted = levels + 1 <= json::maxDepth;
    EXPECT_EQ(goAccepts(file), accepted);
    EXPECT_EQ(bool(json::parse(text)), accepted);
  }
}

}  // namespace
}  // namespace ze::builder
