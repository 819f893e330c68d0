/*
 * Feeds JSON texts to decodeRepositories and checks the records or the exact error message that
 * come back. The cases sit in tables, one for bodies that decode and one for bodies that fail, and
 * each loop names its case through SCOPED_TRACE. A separate test builds its input from
 * json::maxDepth, since the nesting limit is a constant of the JSON reader. Together they fix the
 * rules for matching keys, for nulls and for values the decoder ignores, and show that one bad
 * element fails the whole list.
 */
#include "builder/repository.h"

#include "json/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::builder {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Pairs of strings can be compared with the table and printed by gtest when they differ.
Fields fieldsOf(const std::vector<Repository>& repos) {
  Fields fields;
  for (const auto& repo : repos) fields.emplace_back(repo.Name, repo.CloneURL);
  return fields;
}

// The views point at string literals, which live as long as the program.
struct DecodeCase {
  std::string_view Name;
  std::string_view Body;
  Fields Expected;  // Name and CloneURL of each record
};

TEST(DecodeRepositories, ReadsNameAndCloneUrlOfEachElementInOrder) {
  const DecodeCase cases[] = {
      {"empty list", "[]", {}},
      {"null body", " null ", {}},
      {"two records",
       R"([{"name": "ze-auth", "clone_url": "https://f/ze-auth.git"}, {"name": "ze-web", "clone_url": "u2"}])",
       {{"ze-auth", "https://f/ze-auth.git"}, {"ze-web", "u2"}}},
      {"extra keys of any kind are ignored",
       R"([{"id": 7, "owner": {"login": "core", "name": 5, "clone_url": [1]}, "description": null,
           "name": "ze-auth", "private": false, "topics": ["a", {"b": [[]]}], "clone_url": "u", "size": -1.5e3}])",
       {{"ze-auth", "u"}}},
      {"missing keys leave fields empty",
       R"([{"name": "only-name"}, {"clone_url": "only-url"}, {}])",
       {{"only-name", ""}, {"", "only-url"}, {"", ""}}},
      {"null element is an empty record", R"([null, {"name": "b"}])", {{"", ""}, {"b", ""}}},
      {"null values leave fields empty", R"([{"name": null, "clone_url": null}])", {{"", ""}}},
      {"keys match ignoring ASCII case",
       R"([{"NAME": "a", "Clone_URL": "u"}, {"nAmE": "b", "CLONE_url": "v"}])",
       {{"a", "u"}, {"b", "v"}}},
      {"last matching key wins",
       R"([{"name": "exact", "NAME": "folded"}, {"NAME": "folded", "name": "exact"}])",
       {{"folded", ""}, {"exact", ""}}},
      {"three matches", R"([{"clone_url": "1", "CLONE_URL": "2", "clone_url": "3"}])", {{"", "3"}}},
      {"a later null does not clear an earlier value", R"([{"name": "kept", "Name": null}])", {{"kept", ""}}},
      {"nor does a later null of the very same key", R"([{"clone_url": "u", "clone_url": null}])", {{"", "u"}}},
      {"escaped keys match", R"([{"n\u0061me": "a", "clone\u005Furl": "u"}])", {{"a", "u"}}},
      {"near misses are other keys",
       R"([{"name ": 1, "names": 2, "clone-url": 3, "cloneurl": 4, "ｎａｍｅ": 5, "name\u0000": 6}])",
       {{"", ""}}},
      {"invalid UTF-8 reads as U+FFFD",
       "[{\"name\": \"ze-\xFF\", \"clone_url\": \"\\ud800\"}]",
       {{"ze-\xEF\xBF\xBD", "\xEF\xBF\xBD"}}},
      {"ignored numbers are checked for syntax only, not range",
       R"([{"size": 1e400, "name": "a", "owner": {"stars": [-1e999]}, "clone_url": "u", "x": 9e99999}])",
       {{"a", "u"}}},
      {"whitespace anywhere", " \n[ { \"name\" :\t\"a\" } ,\r\n null ] \n", {{"a", ""}, {"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto repos = decodeRepositories(c.Body);
    // ASSERT ends the whole test, so cases after the first failing one are not run; reading *repos
    // without a value would not be valid.
    ASSERT_TRUE(repos) << repos.error().message();
    EXPECT_EQ(fieldsOf(*repos), c.Expected);
  }
}

struct FailureCase {
  std::string_view Name;
  std::string_view Body;
  std::string_view Error;
};

// The nesting limit holds inside ignored values too.
TEST(DecodeRepositories, RefusesIgnoredValuesNestedTooDeep) {
  const std::size_t depth = json::maxDepth - 2;  // the list and its element count
  // The list and the element open two levels, so this many brackets reach the limit exactly. The
  // "name" after them shows that decoding goes on normally once the deep value is closed.
  std::string fits = R"([{"deep": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "name": "a"}])";
  auto repos = decodeRepositories(fits);
  ASSERT_TRUE(repos) << repos.error().message();
  EXPECT_EQ(fieldsOf(*repos), (Fields{{"a", ""}}));

  // One bracket more than fits. The text before the brackets is 10 characters long, so the first
  // bracket is at offset 10 and the one too many at 10 + depth. With a limit of 5, depth would be
  // 3: brackets at 10, 11 and 12 fit and the one at 13 is refused.
  std::string tooDeep = R"([{"deep": )" + std::string(depth + 1, '[') + std::string(depth + 1, ']') + "}]";
  repos = decodeRepositories(tooDeep);
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            fmt::format("exceeded max nesting depth of {} at offset {}", json::maxDepth, 10 + depth));
}

TEST(DecodeRepositories, FailsTheWholeListOnAnyDecodingError) {
  // There are two kinds of message. Valid JSON of the wrong shape is reported as "cannot decode
  // repositories" with element and offset; broken JSON gives the reader's own text, without an
  // offset when the input just ends. Offsets count from 0 and point at the offending value: in
  // [{"name": "a"}, 5] the 5 is at 16. Fields are named in lower case even if the body spells them
  // "NAME". Ignored values must still be valid JSON: in "01" the 0 is a complete number, so the 1
  // after it is the error.
  const FailureCase cases[] = {
      {"object instead of array", R"({"name": "ze-auth"})",
       "cannot decode repositories: the answer is an object, not an array (offset 0)"},
      {"text instead of array", R"( "ze-auth")",
       "cannot decode repositories: the answer is a string, not an array (offset 1)"},
      {"number element", R"([{"name": "a"}, 5])",
       "cannot decode repositories: element 1 is a number, not an object (offset 16)"},
      {"array element", R"([[]])", "cannot decode repositories: element 0 is an array, not an object (offset 1)"},
      {"name a number", R"([{"name": 42, "clone_url": "u"}])",
       "cannot decode repositories: \"name\" of element 0 is a number, not a string (offset 10)"},
      {"name an object, matched ignoring case", R"([{"name": "a"}, {"NAME": {}}])",
       "cannot decode repositories: \"name\" of element 1 is an object, not a string (offset 25)"},
      {"clone_url a boolean", R"([{"clone_url": true}])",
       "cannot decode repositories: \"clone_url\" of element 0 is a boolean, not a string (offset 15)"},
      {"not JSON", "<html>", "invalid character '<' looking for beginning of value at offset 0"},
      {"empty body", "", "unexpected end of JSON input"},
      {"truncated", R"([{"name": "a"})", "unexpected end of JSON input"},
      {"trailing data", R"([] [])", "invalid character '[' after top-level value at offset 3"},
      {"broken ignored value", R"([{"id": [1, 2,]}])",
       "invalid character ']' looking for beginning of value at offset 14"},
      {"trailing comma", R"([{"name": "a"},])", "invalid character ']' looking for beginning of value at offset 15"},
      {"malformed ignored number", R"([{"size": 1e}])",
       "invalid character '}' in exponent of numeric literal at offset 12"},
      {"ignored number with a leading zero", R"([{"size": 01}])",
       "invalid character '1' after object key:value pair at offset 11"},
      {"a field's number out of range is still a number", R"([{"name": 1e400}])",
       "cannot decode repositories: \"name\" of element 0 is a number, not a string (offset 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto repos = decodeRepositories(c.Body);
    ASSERT_FALSE(repos);
    EXPECT_EQ(repos.error().message(), c.Error);
  }
}

}  // namespace
}  // namespace ze::builder
