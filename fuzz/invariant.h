// What a fuzz target does when the code it drives breaks a promise: say
// which one, with the values involved, and abort, so that libFuzzer keeps
// the input as a crash like any sanitizer report.
#pragma once

#include "os/console.h"

#include <fmt/format.h>

#include <cstdlib>

namespace ze::fuzz {

template <typename... Args>
void require(bool holds, fmt::format_string<Args...> format, Args&&... args) {
  if (holds) return;
  os::console::writeErr(fmt::format("broken invariant: {}\n", fmt::format(format, std::forward<Args>(args)...)));
  std::abort();
}

}  // namespace ze::fuzz
