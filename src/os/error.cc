/*
 * Errno values become message text here; both fromErrno() overloads go through errnoText(), which
 * falls back to "errno N" for codes the C library does not describe.
 */
#include "os/error.h"

#include <cctype>
#include <cstring>

namespace ze::os {

std::string errnoText(int code) {
  const char* text = strerrordesc_np(code);
  return lowerCaseStart(text ? text : fmt::format("errno {}", code));
}

Error Error::fromErrno(int code, std::string_view operation, std::string_view path) {
  return Error(fmt::format("{} {}: {}", operation, path, errnoText(code)));
}

Error Error::fromErrno(int code) { return Error(errnoText(code)); }

}  // namespace ze::os
