// A fresh folder for one test (sandbox.h's TempFolder), with helpers that
// name and write files inside it.
#pragma once

#include "../os/sandbox.h"

#include <string>
#include <string_view>

namespace ze::testing {

class ScratchFolder : public TempFolder {
 public:
  std::string file(std::string_view name) const { return *this / name; }

  std::string write(std::string_view name, std::string_view content) const {
    const std::string path = file(name);
    writeFile(path, content);
    return path;
  }
};

}  // namespace ze::testing
