#include "builder/output_block.h"

#include "builder/console_line.h"
#include "builder/status_line.h"
#include "os/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ze::builder {

namespace {

// A block may wait behind a slow repository; past this much of a stream the
// rest goes to a temporary file, so many waiting blocks cost little memory.
constexpr size_t blockMemoryLimit = 256 << 10;

// Reads both streams to their end, whichever has something, so a child that
// fills one pipe while we wait on the other cannot stall.
Status drain(os::UniqueFd out, os::UniqueFd err, io::CapturedOutput& outText, io::CapturedOutput& errText) {
  while (out || err) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "poll", "output"));
    }
    auto take = [](const pollfd& ready, os::UniqueFd& fd, io::CapturedOutput& text) -> Status {
      if (!fd || ready.revents == 0) return {};
      ZE_TRY_ASSIGN(bool more, text.readFrom(fd.get()));
      if (!more) fd.reset();
      return {};
    };
    ZE_TRY(take(fds[0], out, outText));
    ZE_TRY(take(fds[1], err, errText));
  }
  return {};
}

}  // namespace

void OutputBlock::line(std::string_view text) { say(consoleLine(text) + "\n"); }

void ConsoleOutput::say(std::string_view text) {
  if (status_) status_->hide();
  os::console::writeOut(text);
}

Status ConsoleOutput::run(os::SpawnOptions options) {
  options.Output = os::Output::inherit;
  if (status_) status_->hide();
  Status ran = os::run(options);
  if (status_) status_->resume();
  return ran;
}

void CollectedOutput::say(std::string_view text) {
  if (!pieces_.empty() && !pieces_.back().Out) {
    pieces_.back().Text += text;
    return;
  }
  pieces_.push_back({.Text = std::string(text)});
}

Status CollectedOutput::run(os::SpawnOptions options) {
  options.Output = os::Output::capture;
  ZE_TRY_ASSIGN(os::Child child, os::spawn(options));
  Piece piece{.Out = std::make_unique<io::CapturedOutput>(blockMemoryLimit),
              .Err = std::make_unique<io::CapturedOutput>(blockMemoryLimit)};
  Status read = drain(child.takeStdout(), child.takeStderr(), *piece.Out, *piece.Err);
  pieces_.push_back(std::move(piece));
  // The child is killed and reaped by its destructor when reading failed.
  if (!read) return read;
  ZE_TRY_ASSIGN(os::ExitStatus status, child.wait());
  if (!status.success()) return fail(status.describe());
  return {};
}

void CollectedOutput::print() const {
  for (const Piece& piece : pieces_) {
    if (!piece.Text.empty()) os::console::writeOut(piece.Text);
    if (piece.Out && piece.Out->size() > 0) os::console::writeOutWith([&](int fd) { (void)piece.Out->writeTo(fd); });
    if (piece.Err && piece.Err->size() > 0) (void)piece.Err->writeTo(STDERR_FILENO);
  }
}

size_t CollectedOutput::descriptorsHeld() const {
  size_t held = 0;
  for (const Piece& piece : pieces_)
    for (const auto* stream : {piece.Out.get(), piece.Err.get()})
      if (stream && stream->spilled()) ++held;
  return held;
}

}  // namespace ze::builder
