// `ze-local doctor` and `ze-local config`: what the tool will use and
// whether the machine is ready for it, checked without changing anything.
#pragma once

#include "cli/config.h"

namespace ze::cli {

enum class OutputForm { text, json };

// The resolved settings alone. Status 0.
int runConfigCommand(const Settings& settings, OutputForm form);

// The settings, then one line per check with ✓ or ✗ and, for ✗, the fix.
// Status 1 when a check fails.
int runDoctor(const Settings& settings, OutputForm form);

}  // namespace ze::cli
