#include "os/free_descriptors.h"

#include "support/forked_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace
}  // namespace ze::os
