/*
 * Cuts a byte stream into lines and puts a ready-made prefix before each. feed() keeps an
 * unfinished line in partial_ between calls, and emit() joins prefix, held part and new tail, then
 * empties partial_. flush() and discard() are the two ways to let go of a line that has no newline
 * yet.
 */
#include "supervisor/line_prefixer.h"

#include "os/text/printable.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace ze::supervisor {

namespace {

// Foreground colours that read well on dark and light backgrounds alike.
constexpr std::array<int, 6> nameColours = {32, 33, 34, 35, 36, 94};
constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view errMark = "\x1b[1;31m!\x1b[0m";

// FNV-1a: a name keeps its colour from one run to the next.
int colourOf(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  return nameColours[hash % nameColours.size()];
}

}  // namespace

std::string linePrefix(std::string_view name, size_t width, OutputStream stream, Colour colour) {
  // A bin/ entry's name is outside input, repeated on every line.
  std::string shown = os::printable(name);
  if (colour == Colour::no) return fmt::format("{:<{}} | ", shown, width);
  std::string_view bar = stream == OutputStream::err ? errMark : "|";
  // The colour codes stand outside the padded field, so they take nothing from `width`.
  return fmt::format("\x1b[{}m{:<{}}{} {} ", colourOf(name), shown, width, reset, bar);
}

void LinePrefixer::emit(std::string_view tail, std::string& out) {
  out.append(prefix_);
  out.append(partial_);
  out.append(tail);
  out.push_back('\n');
  partial_.clear();
}

void LinePrefixer::feed(std::string_view data, std::string& out) {
  while (!data.empty()) {
    size_t room = maxLine - partial_.size();
    // Looks one byte past the room: when partial_ already holds 65536 bytes, a newline arriving
    // next ends that line instead of leaving an empty one behind it.
    size_t look = std::min(data.size(), room + 1);
    if (const void* newline = std::memchr(data.data(), '\n', look)) {
      auto length = static_cast<size_t>(static_cast<const char*>(newline) - data.data());
      emit(data.substr(0, length), out);
      data.remove_prefix(length + 1);
    } else if (data.size() > room) {
      emit(data.substr(0, room), out);
      data.remove_prefix(room);
    } else {
      partial_.append(data);
      return;
    }
  }
}

void LinePrefixer::flush(std::string& out) {
  // With nothing held no line is written, so repeated calls add no blank lines.
  if (!partial_.empty()) emit({}, out);
}

size_t LinePrefixer::discard() {
  size_t length = partial_.size();
  partial_.clear();
  return length;
}

}  // namespace ze::supervisor
