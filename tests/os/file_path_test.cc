#include "os/file_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ze::os {
namespace {

TEST(CleanPath, GivesTheShortestLexicalForm) {
  struct Case {
    std::string_view path;
    std::string_view clean;
  };
  const Case cases[] = {
      {"", "."},        {".", "."},         {"./", "."},
      {"/", "/"},       {"//", "/"},        {"a/b", "a/b"},
      {"a//b/", "a/b"}, {"a/./b/.", "a/b"}, {"a/b/..", "a"},
      {"a/..", "."},    {"a/../..", ".."},  {"../a/../../b", "../../b"},
      {"/..", "/"},     {"/../a/..", "/"},  {"/home/./user//.ze-local.yaml", "/home/user/.ze-local.yaml"},
      {"...", "..."},   {"a/.../..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << "'" << c.path << "'";
}

TEST(JoinPath, PutsOneSlashBetweenAndChangesNothingElse) {
  struct Case {
    std::string_view folder;
    std::string_view name;
    std::string_view joined;
  };
  const Case cases[] = {
      {"bin", "x.json", "bin/x.json"},
      {"bin/", "x.json", "bin/x.json"},
      {"/", "x", "/x"},
      {"src/ze-auth", "go.mod", "src/ze-auth/go.mod"},
      // Not cleaned: what is given stays as it is.
      {"a//", "b", "a//b"},
      {"./a", "../b", "./a/../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
}

}  // namespace
}  // namespace ze::os
