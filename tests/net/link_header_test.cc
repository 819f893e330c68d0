#include "net/link_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ze::net {
namespace {

struct LinkCase {
  std::string_view Header;
  std::optional<std::string> Next;
};

TEST(NextLink, FindsTheNextTargetOrNothing) {
  const LinkCase cases[] = {
      // The shape forges send.
      {R"(<https://f.example/api/v1/users/core/repos?page=2>; rel="next", <https://f.example/api/v1/users/core/repos?page=5>; rel="last")",
       "https://f.example/api/v1/users/core/repos?page=2"},
      {R"(<https://f.example/?page=5>; rel="last", <https://f.example/?page=2>; rel="next")",
       "https://f.example/?page=2"},
      {"<https://f.example/?page=1>; rel=\"prev first\", <https://f.example/?page=3>; rel=\"next last\"",
       "https://f.example/?page=3"},
      // Unquoted, any case, several types, odd spacing.
      {"</repos?page=2>;rel=next", "/repos?page=2"},
      {"<?page=2> ; REL = \"Next\"", "?page=2"},
      {"<p2>; rel=\"  last\tnext \"", "p2"},
      {"<p2>; title=\"a; b, c\"; rel=next", "p2"},
      {"<p2>; title=\"say \\\"next\\\"\"; rel=\"next\"", "p2"},
      // A comma inside the target does not split the link.
      {"<https://f.example/?ids=1,2>; rel=next", "https://f.example/?ids=1,2"},
      // Only the first rel parameter counts.
      {"<a>; rel=last; rel=next, <b>; rel=next", "b"},
      {"<a>; rel=next; rel=last", "a"},
      // The first of two next links wins.
      {"<a>; rel=next, <b>; rel=next", "a"},
      // Malformed links are skipped, later ones still count.
      {"garbage, <b>; rel=next", "b"},
      {"<a> rel=next, <b>; rel=next", "b"},
      {"<a>; title=\"unterminated, <b>; rel=next", std::nullopt},
      {"<https://f.example/?page=2; rel=next", std::nullopt},
      // No next link at all.
      {"", std::nullopt},
      {"  ,  , ", std::nullopt},
      {"<a>; rel=\"last\"", std::nullopt},
      {"<a>; rel=nextpage", std::nullopt},
      {"<a>; rel=\"https://f.example/rels/next\"", std::nullopt},
      {"<a>; rev=next", std::nullopt},
      {"<a>; rel", std::nullopt},
      {"<a>; relation=next", std::nullopt},
      {"https://f.example/?page=2; rel=next", std::nullopt},
  };
  for (const LinkCase& c : cases) {
    EXPECT_EQ(nextLink(c.Header), c.Next) << c.Header;
  }
}

}  // namespace
}  // namespace ze::net
