// Messages from the system ("Permission denied") read as the middle of a
// sentence of ours: "open x: permission denied".
#pragma once

#include <string>

namespace ze::os {

// `text` with the capital of a plain first word lowered.
std::string lowerCaseStart(std::string text);

}  // namespace ze::os
