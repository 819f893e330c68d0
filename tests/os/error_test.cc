/*
 * Checks how errors are worded and handed on: the text and cause of a wrapped error, the wording
 * of errno values, and the macros that leave a function at its first failure. Two helper functions
 * nest those macros and raise one shared counter after each step that passed, so the test can tell
 * where a call stopped.
 */
#include "os/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace ze::os {
namespace {

TEST(Error, WrapPutsCauseMessageInPlaceAndKeepsCause) {
  Error cause("chdir nowhere: no such file or directory");
  // Two placeholders but one argument: the cause's message fills the second.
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
  // Text that begins with an acronym keeps its capital.
  EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");
  EXPECT_EQ(Error::fromErrno(EACCES, "open", "x").message(), "open x: permission denied");
}

Result<int> parsePositive(int value) {
  if (value <= 0) return fail(fmt::format("{} is not positive", value));
  return value;
}

// Each step runs only when the one before it succeeded, and the first
// error reaches the caller unchanged.
Result<int> sumOfPositives(int a, int b, int& steps) {
  ZE_TRY_ASSIGN(int first, parsePositive(a));
  ++steps;
  // Declared beforehand, to show that the macro also assigns to an existing variable.
  int second = 0;
  ZE_TRY_ASSIGN(second, parsePositive(b));
  ++steps;
  return first + second;
}

Status checkBoth(int a, int b, int& steps) {
  ZE_TRY(parsePositive(a));
  ++steps;
  ZE_TRY(sumOfPositives(a, b, steps));
  return {};
}

TEST(Error, TryMacrosStopAtTheFirstError) {
  struct Case {
    int A, B;
    std::string Error;  // empty: success
    int Steps;
  };
  // For {2, 0} the check of 2 counts once in checkBoth and once more in sumOfPositives; then 0
  // fails, which leaves 2 steps.
  for (const Case& c : {Case{2, 3, "", 3}, Case{-1, 3, "-1 is not positive", 0}, Case{2, 0, "0 is not positive", 2}}) {
    int steps = 0;
    Status status = checkBoth(c.A, c.B, steps);
    EXPECT_EQ(status ? "" : status.error().message(), c.Error) << c.A << "," << c.B;
    EXPECT_EQ(steps, c.Steps) << c.A << "," << c.B;
  }
  int steps = 0;
  EXPECT_EQ(sumOfPositives(2, 3, steps).value(), 5);
}

}  // namespace
}  // namespace ze::os
