#include "config/readers.h"

#include "os/text/ascii_case.h"

#include <fmt/format.h>
#include <ini.h>

#include <set>

namespace ze::config {
namespace {

struct IniState {
  ConfigValues Values;
  std::set<std::string> Seen;
};

int onIniEntry(void* user, const char* section, const char* name, const char* value) {
  auto& state = *static_cast<IniState*>(user);
  std::string key = section[0] == '\0' ? os::asciiLower(name) : os::asciiLower(section) + "." + os::asciiLower(name);
  if (state.Seen.insert(key).second)
    state.Values[key] = value;
  else
    state.Values[key] += std::string("\n") + value;
  return 1;
}

}  // namespace

Result<ConfigValues> parseIni(std::string_view text) {
  // The library reads into a fixed line buffer and would split a longer line
  // in two; refuse such a file rather than read something it does not say.
  const size_t longestLine = static_cast<size_t>(ini_max_line) - 3;
  size_t lineNumber = 1;
  for (size_t start = 0; start <= text.size(); ++lineNumber) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > longestLine) return fail(fmt::format("line {}: longer than {} bytes", lineNumber, longestLine));
    start = end + 1;
  }
  if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL byte");

  IniState state;
  int errorLine = ini_parse_string(std::string(text).c_str(), onIniEntry, &state);
  if (errorLine != 0) return fail(fmt::format("line {}: not a section, a comment or name=value", errorLine));
  return std::move(state.Values);
}

}  // namespace ze::config
