#include "os/free_descriptors.h"

#include "support/forked_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace ze::os {
namespace {

// Under a small limit, in a child that keeps it: the count given is the
// number of descriptors that can really be opened, and each one opened
// takes one from it.
TEST(FreeDescriptors, IsWhatCanStillBeOpenedUnderTheLimit) {
  auto text = ze::testing::textFromChild([](int) {
    constexpr rlim_t limit = 200;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    files.rlim_cur = limit;
    if (files.rlim_max < limit || ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    auto before = freeDescriptors();
    std::vector<int> opened;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      opened.push_back(fd);
      if (opened.size() == 10 && freeDescriptors() != (before ? *before - 10 : 0)) ::_exit(4);
    }
    auto none = freeDescriptors();
    for (int fd : opened) ::close(fd);
    return std::to_string(before.value_or(0)) + " " + std::to_string(opened.size()) + " " +
           std::to_string(none.value_or(999));
  });
  ASSERT_TRUE(text) << "the child failed";
  size_t before = 0;
  size_t opened = 0;
  size_t none = 0;
  ASSERT_EQ(std::sscanf(text->c_str(), "%zu %zu %zu", &before, &opened, &none), 3) << *text;
  EXPECT_GT(opened, 10u);
  EXPECT_EQ(before, opened);
  EXPECT_EQ(none, 0u);
}

// The table's size as the system gives it ("FDSize:" of /proc/self/status).
size_t descriptorTableSize() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0;
  size_t size = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "FDSize: %zu", &size) == 1) break;
  std::fclose(status);
  return size;
}

// In a child, with a fresh table and a limit of its own: the table holds
// what was asked at once, no more than the limit allows, and no descriptor
// is left open by the asking.
TEST(FreeDescriptors, ReservingGrowsTheTableAtOnceUpToTheLimit) {
  auto text = ze::testing::textFromChild([](int) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    if (files.rlim_cur < 4096 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
    auto before = freeDescriptors();
    reserveDescriptorTable(1500);
    size_t grown = descriptorTableSize();
    reserveDescriptorTable(1'000'000);  // beyond the limit: as much as it allows
    size_t capped = descriptorTableSize();
    auto after = freeDescriptors();
    return std::to_string(grown) + " " + std::to_string(capped) + " " +
           std::to_string(before.value_or(0) == after.value_or(1));
  });
  ASSERT_TRUE(text) << "the child failed";
  size_t grown = 0;
  size_t capped = 0;
  int unchanged = 0;
  ASSERT_EQ(std::sscanf(text->c_str(), "%zu %zu %d", &grown, &capped, &unchanged), 3) << *text;
  EXPECT_GE(grown, 1500u);
  EXPECT_GE(capped, 4096u);
  EXPECT_LE(capped, 8192u) << "grown past the limit";
  EXPECT_EQ(unchanged, 1) << "a descriptor was left open";
}

}  // namespace
}  // namespace ze::os
