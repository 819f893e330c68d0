/*
 * Redraws one terminal line in place and composes the progress text for it. PassProgress builds
 * the text from its counts and active jobs and passes it to StatusLine::show, which stores it and
 * draws it unless the line is hidden or erased. Text set while hidden is kept, so resume draws the
 * latest. Each class has its own mutex, locked in the order PassProgress, then StatusLine; draw,
 * clear and update expect theirs to be held already.
 */
#include "builder/status_line.h"

#include "builder/console_line.h"
#include "os/console.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace ze::builder {

namespace {

constexpr std::string_view clearLine = "\r\x1b[2K";
constexpr size_t fallbackWidth = 80;

// The terminal's width less one column, so the cursor never wraps.
size_t usableWidth(int fd) {
  winsize size{};
  // A width below 2 would leave no column after taking one off, so it counts as unknown and gives
  // 79.
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return fallbackWidth - 1;
  return size.ws_col - 1u;
}

// Cut at a byte count, never inside a UTF-8 sequence.
std::string fitted(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  // Steps back over continuation bytes: at width 4, "abcé" (5 bytes) has one at index 4, so the
  // cut moves to 3 and leaves "abc".
  size_t end = width;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::unique_ptr<StatusLine> StatusLine::onTerminal() {
  if (::isatty(STDERR_FILENO) != 1) return nullptr;
  return std::make_unique<StatusLine>(STDERR_FILENO);
}

void StatusLine::show(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  if (!hidden_ && !erased_) draw();
}

void StatusLine::hide() {
  std::lock_guard lock(mutex_);
  hidden_ = true;
  clear();
}

void StatusLine::resume() {
  std::lock_guard lock(mutex_);
  hidden_ = false;
  if (!erased_) draw();
}

void StatusLine::erase() {
  std::lock_guard lock(mutex_);
  clear();
  // Nothing resets this, so later calls of show and resume draw nothing.
  erased_ = true;
}

void StatusLine::draw() {
  if (text_.empty()) return;
  os::console::writeErr(fmt::format("{}{}", clearLine, fitted(text_, usableWidth(fd_))));
  drawn_ = true;
}

void StatusLine::clear() {
  if (!drawn_) return;
  os::console::writeErr(clearLine);
  drawn_ = false;
}

void PassProgress::started(const std::string& name, const std::string& verb) {
  if (!line_) return;
  std::lock_guard lock(mutex_);
  active_.emplace_back(name, verb);
  update();
}

void PassProgress::finished(const std::string& name) {
  if (!line_) return;
  std::lock_guard lock(mutex_);
  auto found = std::find_if(active_.begin(), active_.end(), [&](const auto& entry) { return entry.first == name; });
  if (found != active_.end()) active_.erase(found);
  ++done_;
  update();
}

void PassProgress::update() {
  std::string text = fmt::format("[{}/{}]", done_, total_);
  const char* separator = " ";
  for (const auto& [name, verb] : active_) {
    text += fmt::format("{}{} {}", separator, verb, consoleLine(name));
    separator = ", ";
  }
  line_->show(std::move(text));
}

}  // namespace ze::builder
