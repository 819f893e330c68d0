// Error values that travel as results. An Error carries the message a user
// sees and, when it wraps another error, that cause: the message then already
// holds the cause's message in place, and the cause stays inspectable.
#pragma once

#include "os/text/lower_case_start.h"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ze::os {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The context text with the cause's message in place of its last "{}";
  // the earlier "{}" take `args`.
  template <typename... Args>
  static Error wrap(Error cause, fmt::format_string<Args..., const std::string&> format, Args&&... args) {
    Error e(fmt::format(format, std::forward<Args>(args)..., cause.message()));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The system's text for errno `code` after "operation path: ", the way
  // file and process failures are reported ("chdir x: no such file or directory").
  static Error fromErrno(int code, std::string_view operation, std::string_view path);
  static Error fromErrno(int code);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected(std::move(error)); }

// Returns the error of `expr`, a Result or a Status, from the enclosing
// function, which returns a Result or a Status too.
#define ZE_TRY(expr)                                                                                             \
  do {                                                                                                           \
    if (auto ze_try_result_ = (expr); !ze_try_result_) return ::ze::os::fail(std::move(ze_try_result_).error()); \
  } while (false)

// `ZE_TRY_ASSIGN(auto text, readFile(path));` declares or assigns `target`
// from the value of the Result `expr`, or returns its error as ZE_TRY does.
#define ZE_TRY_ASSIGN(target, expr) ZE_TRY_ASSIGN_WITH(ZE_TRY_NAME(ze_try_value_, __LINE__), target, expr)
// `target` may be a declaration and `temporary` is a name, so neither can
// stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZE_TRY_ASSIGN_WITH(temporary, target, expr)                    \
  auto temporary = (expr);                                             \
  if (!temporary) return ::ze::os::fail(std::move(temporary).error()); \
  target = std::move(*temporary)
// NOLINTEND(bugprone-macro-parentheses)
#define ZE_TRY_NAME(prefix, line) ZE_TRY_NAME_JOIN(prefix, line)
#define ZE_TRY_NAME_JOIN(prefix, line) prefix##line

// The system's description of errno `code`, starting in lower case.
std::string errnoText(int code);

}  // namespace ze::os

// Every layer reports through this vocabulary, so it is named in ze as well.
namespace ze {
using os::errnoText;
using os::Error;
using os::fail;
using os::lowerCaseStart;
using os::Result;
using os::Status;
}  // namespace ze
