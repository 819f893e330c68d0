/*
 * Checks the exact bytes writeCaddyfile produces, the mode of a new file, and the message and
 * leftover content when opening or writing fails. The tests work in temporary folders and compare
 * whole files, built from a fixed header, one block for each route and a fixed footer. Write
 * failures are provoked with a full device and with a lowered file size limit, which shows at
 * which of the three parts the writer stopped.
 */
#include "builder/caddyfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "support/files.h"
#include "support/scoped_state.h"
#include "support/temp_folder.h"

namespace ze::builder {
namespace {

using ze::testing::readFile;
using ze::testing::ScopedUmask;
using ze::testing::TempFolder;
using ze::testing::writeFile;

constexpr std::string_view header = "{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n";
constexpr std::string_view footer = "\n\t}\n}\n";

// A failed write is reported but does not end the test; an unreadable file then reads as empty
// text, so the caller's comparison fails too.
std::string write(const ServicePorts& routes, const std::string& filename) {
  auto written = writeCaddyfile(routes, filename);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return readFile(filename).value_or("");
}

TEST(Caddyfile, SingleRoute) {
  TempFolder root;
  EXPECT_EQ(write({{"auth", 46000}}, root / "Caddyfile"),
            "{\n"
            "\t# Global options\n"
            "}\n"
            "\n"
            ":8080 {\n"
            "\troot * ./web\n"
            "\tfile_server\n"
            "\troute {\n"
            "\n"
            "\t\t@auth {\n"
            "\t\t\tpath /auth*\n"
            "\t\t}\n"
            "\t\treverse_proxy @auth localhost:46000\n"
            "\t\t\n"
            "\t}\n"
            "}\n");
  // Ties the shared header constant to a known length, since the size limits of the write failure
  // test are computed from it.
  EXPECT_EQ(header.size(), 67u);
}

TEST(Caddyfile, EmptyTableGivesAnEmptyRouteBlock) {
  TempFolder root;
  EXPECT_EQ(write({}, root / "Caddyfile"), std::string(header) + "\n\t}\n}\n");
}

TEST(Caddyfile, RoutesInNameOrderSeparatedByATabLine) {
  TempFolder root;
  // The routes are given out of order on purpose. Each block ends in a newline and two tabs and
  // the next begins with a newline, which leaves a line of only two tabs between them.
  std::string text = write({{"users", 46002}, {"auth", 46000}, {"gateway", 46001}}, root / "Caddyfile");
  EXPECT_EQ(text, std::string(header) +
                      "\n\t\t@auth {\n\t\t\tpath /auth*\n\t\t}\n\t\treverse_proxy @auth localhost:46000\n\t\t"
                      "\n\t\t@gateway {\n\t\t\tpath /gateway*\n\t\t}\n\t\treverse_proxy @gateway localhost:46001\n\t\t"
                      "\n\t\t@users {\n\t\t\tpath /users*\n\t\t}\n\t\treverse_proxy @users localhost:46002\n\t\t" +
                      std::string(footer));
}

TEST(Caddyfile, ReplacesTheWholeOfAnExistingFile) {
  TempFolder root;
  // The old content is far longer than the 73 bytes written (67 of header, 6 of footer), so any of
  // it left behind would show at the end.
  writeFile(root / "Caddyfile", std::string(10000, 'x'), 0600);
  EXPECT_EQ(write({}, root / "Caddyfile"), std::string(header) + std::string(footer));
}

TEST(Caddyfile, NewFileIsCreatedWith0666LessTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempFolder root;
    {
      // The mask is in force only while the file is created; the folder is made before it and the
      // mode is read after it.
      ScopedUmask umask(mask);
      write({{"auth", 46000}}, root / "Caddyfile");
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "Caddyfile").c_str(), &st), 0);
    // Mask 022 gives 0644, 027 gives 0640, and 0 leaves 0666.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

TEST(Caddyfile, CannotOpen) {
  TempFolder root;
  struct Case {
    std::string Filename;
    std::string Cause;
  };
  const Case cases[] = {
      {root / "missing/Caddyfile", "no such file or directory"},
      {root.path(), "is a directory"},
  };
  for (const auto& c : cases) {
    auto written = writeCaddyfile({{"auth", 46000}}, c.Filename);
    ASSERT_FALSE(written.has_value()) << c.Filename;
    EXPECT_EQ(written.error().message(),
              fmt::format("failed to create or open file: open {}: {}", c.Filename, c.Cause));
  }
}

TEST(Caddyfile, FullDeviceFailsOnTheHeader) {
  // /dev/full opens normally and fails each write with ENOSPC, so the error comes from the first
  // write and not from the open.
  auto written = writeCaddyfile({{"auth", 46000}}, "/dev/full");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "failed to write to file: write /dev/full: no space left on device");
}

// Caps the size of files this process writes; a write past the cap fails
// with EFBIG instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    // The signal is ignored before the limit is lowered, because its default action would end the
    // test process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &savedAction_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    capped.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
  }
  // Undone in reverse order: the limit is lifted while the signal is still ignored, so no write
  // can meet the cap with the default action back in place.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
  bool ok_ = false;
};

TEST(Caddyfile, WriteFailuresStopAndLeaveATruncatedFile) {
  const std::string route = "\n\t\t@auth {\n\t\t\tpath /auth*\n\t\t}\n\t\treverse_proxy @auth localhost:46000\n\t\t";
  struct Case {
    size_t Limit;
    const char* Context;
    std::string Left;
  };
  // The header has 67 bytes and the route 70, so the limits are 66, 67 and 137. The first cuts off
  // the header's last byte; the other two let one part through whole and fail on the first byte of
  // the next.
  const Case cases[] = {
      {header.size() - 1, "failed to write to file", std::string(header.substr(0, header.size() - 1))},
      {header.size(), "failed to write route to file", std::string(header)},
      {header.size() + route.size(), "failed to write closing braces to file", std::string(header) + route},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Context);
    TempFolder root;
    std::string filename = root / "Caddyfile";
    Status written;
    {
      // The limit applies to the whole process, so it is confined to this block and lifted before
      // the checks below report anything.
      ScopedFileSizeLimit limit(c.Limit);
      if (!limit.ok()) GTEST_SKIP() << "cannot lower RLIMIT_FSIZE";
      written = writeCaddyfile({{"auth", 46000}}, filename);
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), fmt::format("{}: write {}: file too large", c.Context, filename));
    EXPECT_EQ(readFile(filename), c.Left);
  }
}

// A link at the proxy file's name, left by a repository, is not written
// through: neither to the file it names nor, when dangling, to a new one.
TEST(Caddyfile, RefusesALinkAtItsName) {
  TempFolder root;
  writeFile(root / "victim", "the user's own file\n");
  // The first target exists and the second does not, so both writing through a link and creating a
  // file through one are covered.
  for (const std::string& target : {root / "victim", root / "created-by-the-link"}) {
    SCOPED_TRACE(target);
    const std::string link = root / "Caddyfile";
    ::unlink(link.c_str());
    // symlink fails when the name is taken, which is why the link of the previous round is removed
    // first.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto written = writeCaddyfile({{"auth", 46000}}, link);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "failed to create or open file: open " + link + ": too many levels of symbolic links");
  }
  EXPECT_EQ(readFile(root / "victim"), "the user's own file\n");
  struct stat st {};
  // lstat must fail here: nothing may have been created at the dangling link's target.
  EXPECT_NE(::lstat((root / "created-by-the-link").c_str(), &st), 0);
}

}  // namespace
}  // namespace ze::builder
