/*
 * Reads a whole number with an optional unit as a byte count: from_chars takes the digits, and the
 * rest, trimmed and lowercased, has to equal a name in `units`. "1.5g" is refused because ".5g" is
 * no unit.
 */
#include "cli/byte_size.h"

#include "os/text/ascii_case.h"

#include <charconv>
#include <limits>

namespace ze::cli {

namespace {

struct Unit {
  std::string_view Name;
  int Shift;
};

constexpr Unit units[] = {{"", 0}, {"b", 0}, {"k", 10}, {"kib", 10}, {"m", 20}, {"mib", 20}, {"g", 30}, {"gib", 30}};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

Result<size_t> parseByteSize(std::string_view text) {
  std::string_view rest = trimmed(text);
  size_t number = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (error == std::errc::result_out_of_range) return fail("too large");
  if (error != std::errc() || end == rest.data()) return fail("not a size (such as 64MiB)");
  std::string unit = os::asciiLower(trimmed(rest.substr(static_cast<size_t>(end - rest.data()))));
  for (const Unit& known : units) {
    if (unit != known.Name) continue;
    // A left shift would drop high bits silently, so the limit is shifted down instead: with a
    // 64-bit size_t, 17179869183g is accepted and 17179869184g is too large.
    if (number > (std::numeric_limits<size_t>::max() >> known.Shift)) return fail("too large");
    return number << known.Shift;
  }
  return fail("not a size (such as 64MiB)");
}

}  // namespace ze::cli
