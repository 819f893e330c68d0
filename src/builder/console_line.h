// The lines localbuild prints carry names and URLs from the forge. Each one
// goes out with its control characters escaped (os::printable) and the
// credentials of its URLs masked (redactCredentials), so neither a hostile
// name nor a clone URL with a token reaches the terminal as it is.
#pragma once

#include <string>
#include <string_view>

namespace ze::builder {

// `text` as the console may show it.
std::string consoleLine(std::string_view text);

// Writes consoleLine(`text`) and a newline to standard output, at once.
void printLine(std::string_view text);

}  // namespace ze::builder
