#include "os/error.h"

#include <cctype>
#include <cstring>

namespace ze::os {

std::string lowerCaseStart(std::string text) {
  // Lower the capital of a plain first word ("Killed"), not of an acronym
  // ("CPU time limit exceeded", "I/O error").
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string errnoText(int code) {
  const char* text = strerrordesc_np(code);
  return lowerCaseStart(text ? text : fmt::format("errno {}", code));
}

Error Error::fromErrno(int code, std::string_view operation, std::string_view path) {
  return Error(fmt::format("{} {}: {}", operation, path, errnoText(code)));
}

Error Error::fromErrno(int code) { return Error(errnoText(code)); }

}  // namespace ze::os
