#include "config/flattener.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ze::config {
namespace {

std::string repeat(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

TEST(Flattener, JoinsLowerCasedNamesAndDropsWhatADiscardedLevelHolds) {
  ConfigValues values;
  Flattener flat(values);
  flat.set("Top", "1");
  ASSERT_TRUE(flat.enter("DB"));
  ASSERT_TRUE(flat.enter("Pool"));
  flat.set("Size", "4");
  flat.leave();
  flat.set("port", "5432");
  ASSERT_TRUE(flat.enterDiscarded());
  flat.set("lost", "x");
  ASSERT_TRUE(flat.enter("inner"));  // a table inside a list is checked, not kept
  flat.set("lost", "y");
  flat.leave();
  flat.leave();
  flat.set("after", "2");
  flat.leave();
  flat.set("top", "3");  // the later of two equal keys wins
  EXPECT_EQ(values, (ConfigValues{{"top", "3"}, {"db.pool.size", "4"}, {"db.port", "5432"}, {"db.after", "2"}}));
}

TEST(Flattener, RefusesTheLevelBeyondTheLimitWhateverItsKind) {
  for (const bool discarded : {false, true}) {
    SCOPED_TRACE(discarded ? "discarded levels" : "named levels");
    ConfigValues values;
    Flattener flat(values);
    // The flattener's own table is the first level.
    for (std::size_t depth = 2; depth <= maxNesting; ++depth) {
      ASSERT_TRUE(discarded ? flat.enterDiscarded() : flat.enter("a")) << depth;
    }
    EXPECT_FALSE(flat.enter("a"));
    EXPECT_FALSE(flat.enterDiscarded());
    flat.leave();
    EXPECT_TRUE(flat.enter("b"));
  }
}

// Every format that nests stops at the same depth: a document maxNesting
// tables deep (its own table counting) is read, one level more is refused.
// (yaml-cpp refuses plain nesting some 500 deep itself, so YAML meets the
// limit only through aliases; the format tests show that.)
TEST(Flattener, EveryNestingFormatSharesTheOneLimit) {
  const struct {
    const char* Name;
    ConfigFormat Format;
    std::function<std::string(std::size_t nested)> Document;  // `nested` tables inside the document's own
    std::string LevelKey;                                     // what each nested table adds to the key
  } cases[] = {
      {"json", ConfigFormat::json,
       [](std::size_t n) { return "{" + repeat(R"("a": {)", n) + R"("k": 1)" + repeat("}", n) + "}"; }, "a."},
      {"toml", ConfigFormat::toml,
       [](std::size_t n) {
         std::string header = "a";
         for (std::size_t i = 1; i < n; ++i) header += ".a";
         return "[" + header + "]\nk = 1\n";
       },
       "a."},
      {"hcl blocks", ConfigFormat::hcl, [](std::size_t n) { return repeat("a {", n) + "k = 1" + repeat("}", n); },
       "a."},
      // A block's labels join its key but do not add levels.
      {"hcl labelled blocks", ConfigFormat::hcl,
       [](std::size_t n) { return repeat("A \"l\" {", n) + "k = 1" + repeat("}", n); }, "a.l."},
      {"hcl objects", ConfigFormat::hcl, [](std::size_t n) { return repeat("a = {", n) + "k = 1" + repeat("}", n); },
       "a."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::size_t nested = maxNesting - 1;
    auto deepest = parseConfig(c.Document(nested), c.Format);
    ASSERT_TRUE(deepest) << deepest.error().message();
    EXPECT_EQ(*deepest, (ConfigValues{{repeat(c.LevelKey, nested) + "k", "1"}}));

    auto tooDeep = parseConfig(c.Document(nested + 1), c.Format);
    ASSERT_FALSE(tooDeep);
    EXPECT_NE(tooDeep.error().message().find("nested more than 1000 deep"), std::string::npos)
        << tooDeep.error().message();
  }
}

}  // namespace
}  // namespace ze::config
