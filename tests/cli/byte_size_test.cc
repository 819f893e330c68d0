/*
 * Feeds a table of typed sizes to parseByteSize and compares the byte count of an accepted text,
 * or the whole error message of a refused one, so a change of wording fails as surely as a change
 * of value.
 */
#include "cli/byte_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ze::cli {
namespace {

struct SizeCase {
  std::string Text;
  std::optional<size_t> Bytes;  // nullopt: refused
  std::string Error;
};

TEST(ByteSize, ReadsWholeNumbersWithBinaryUnitsAndRefusesTheRest) {
  // The last two cases overflow at different steps: twenty nines do not fit 64 bits as digits,
  // while 17179869184 (2^34) does and passes the limit when G multiplies it by 2^30, giving 2^64.
  const SizeCase cases[] = {
      {"67108864", 67108864, ""},
      {"0", 0, ""},
      {"64MiB", 64u << 20, ""},
      {"64 MiB", 64u << 20, ""},
      {" 64m ", 64u << 20, ""},
      {"512k", 512u << 10, ""},
      {"512KiB", 512u << 10, ""},
      {"2G", size_t{2} << 30, ""},
      {"2gib", size_t{2} << 30, ""},
      {"100B", 100, ""},
      {"", std::nullopt, "not a size (such as 64MiB)"},
      {"MiB", std::nullopt, "not a size (such as 64MiB)"},
      {"-1", std::nullopt, "not a size (such as 64MiB)"},
      {"1.5MiB", std::nullopt, "not a size (such as 64MiB)"},
      {"64MB", std::nullopt, "not a size (such as 64MiB)"},
      {"64 Mi B", std::nullopt, "not a size (such as 64MiB)"},
      {"99999999999999999999", std::nullopt, "too large"},
      {"17179869184G", std::nullopt, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.Text + "\"");
    auto parsed = parseByteSize(c.Text);
    if (c.Bytes) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.Bytes);
    } else {
      ASSERT_FALSE(parsed.has_value()) << *parsed;
      EXPECT_EQ(parsed.error().message(), c.Error);
    }
  }
}

}  // namespace
}  // namespace ze::cli
