/*
 * Masks credentials first and escapes the result afterwards, so the masking works on the text as
 * it was given.
 */
#include "builder/console_line.h"

#include "builder/redacted_url.h"
#include "os/console.h"
#include "os/text/printable.h"

namespace ze::builder {

std::string consoleLine(std::string_view text) { return os::printable(redactCredentials(text)); }

void printLine(std::string_view text) { os::console::writeOut(consoleLine(text) + "\n"); }

}  // namespace ze::builder
