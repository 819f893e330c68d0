#include "os/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ze {
namespace {

TEST(Error, WrapPutsCauseMessageInPlaceAndKeepsCause) {
  Error cause("chdir nowhere: no such file or directory");
  Error e = Error::wrap(cause, "failed to change directory to {}: {}", "nowhere");
  EXPECT_EQ(e.message(), "failed to change directory to nowhere: chdir nowhere: no such file or directory");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), cause.message());
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(Error, ErrnoTextStartsLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(EREMOTEIO), "remote I/O error");
  EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(Error::fromErrno(EACCES, "open", "x").message(), "open x: permission denied");
}

}  // namespace
}  // namespace ze
