/*
 * Compares two path functions with tables of inputs and expected texts, one reducing a path and
 * one joining a folder and a name; the tests create nothing on disk.
 */
#include "os/file_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ze::os {
namespace {

TEST(CleanPath, GivesTheShortestLexicalForm) {
  struct Case {
    std::string_view Path;
    std::string_view Clean;
  };
  // In "a/../.." the first ".." cancels "a" and the second finds nothing to cancel, so it stays.
  // Below "/" such a leftover is dropped.
  const Case cases[] = {
      {"", "."},        {".", "."},         {"./", "."},
      {"/", "/"},       {"//", "/"},        {"a/b", "a/b"},
      {"a//b/", "a/b"}, {"a/./b/.", "a/b"}, {"a/b/..", "a"},
      {"a/..", "."},    {"a/../..", ".."},  {"../a/../../b", "../../b"},
      {"/..", "/"},     {"/../a/..", "/"},  {"/home/./user//.ze-local.yaml", "/home/user/.ze-local.yaml"},
      {"...", "..."},   {"a/.../..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.Path), c.Clean) << "'" << c.Path << "'";
}

TEST(JoinPath, PutsOneSlashBetweenAndChangesNothingElse) {
  struct Case {
    std::string_view Folder;
    std::string_view Name;
    std::string_view Joined;
  };
  // A slash is added only when the folder does not end in one, so "/" and "x" give "/x".
  const Case cases[] = {
      {"bin", "x.json", "bin/x.json"},
      {"bin/", "x.json", "bin/x.json"},
      {"/", "x", "/x"},
      {"src/ze-auth", "go.mod", "src/ze-auth/go.mod"},
      // Not cleaned: what is given stays as it is.
      {"a//", "b", "a//b"},
      {"./a", "../b", "./a/../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.Folder, c.Name), c.Joined) << c.Folder << " + " << c.Name;
}

}  // namespace
}  // namespace ze::os
