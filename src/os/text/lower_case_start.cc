#include "os/text/lower_case_start.h"

#include <cctype>

namespace ze::os {

std::string lowerCaseStart(std::string text) {
  // Lower the capital of a plain first word ("Killed"), not of an acronym
  // ("CPU time limit exceeded", "I/O error").
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace ze::os
