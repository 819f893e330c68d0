#include "os/text/duration_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace ze::os {

namespace {

// Longest unit names first, so that "ms" is not read as "m".
constexpr std::array<std::pair<std::string_view, double>, 4> units = {
    {{"ms", 1.0}, {"s", 1e3}, {"m", 60e3}, {"h", 3600e3}}};
// A day's worth of hours is far more than any run waits for; the bound
// keeps the arithmetic of deadlines clear of overflow.
constexpr double maxMilliseconds = 24 * 3600e3;

}  // namespace

Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid duration \"{}\"", text)); };
  if (text == "0") return std::chrono::milliseconds(0);
  size_t digits = text.find_first_not_of("0123456789.");
  if (digits == 0 || digits == std::string_view::npos) return invalid();
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, number, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + digits) return invalid();
  std::string_view unit = text.substr(digits);
  for (auto [name, scale] : units) {
    if (unit != name) continue;
    double ms = number * scale;
    if (!std::isfinite(ms) || ms > maxMilliseconds) return fail(fmt::format("duration \"{}\" is too long", text));
    return std::chrono::milliseconds(static_cast<long long>(ms));
  }
  return invalid();
}

std::string describeDuration(std::chrono::milliseconds duration) {
  constexpr long long hour = 3600LL * 1000;
  constexpr long long minute = 60LL * 1000;
  auto ms = duration.count();
  // An hour and more reads best in the largest unit that holds it whole.
  if (ms >= hour && ms % hour == 0) return fmt::format("{}h", ms / hour);
  if (ms >= hour && ms % minute == 0) return fmt::format("{}m", ms / minute);
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace ze::os
