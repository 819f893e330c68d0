/*
 * Moves service output from the watch's callbacks to the console printer and keeps the amount
 * waiting there in check. take() turns data into prefixed lines in one shared batch, send() queues
 * that batch, and regulate() switches between reading, paused and dropping. showDuePartialLines()
 * only adds to the batch, so a send() has to follow before its lines reach the printer.
 */
#include "supervisor/follow_output.h"

#include "os/logger.h"

#include <algorithm>
#include <array>

namespace ze::supervisor {

// Made anew by each add(), even for a name seen before, so a restarted service counts its drops
// from zero.
struct FollowOutput::Service {
  struct Stream {
    LinePrefixer Lines;
    std::optional<Clock::time_point> PartialSince;  // the last data of a line begun
  };
  std::array<Stream, 2> Streams;
  size_t Dropped = 0;

  Stream& of(OutputStream stream) { return Streams[stream == OutputStream::out ? 0 : 1]; }
};

FollowOutput::FollowOutput(io::ConsolePrinter& printer, io::ChildWatch& watch, Colour colour)
    : printer_(printer), watch_(watch), colour_(colour) {
  if (printer_.progressFd() >= 0) watch_.watchWake(printer_.progressFd());
}

FollowOutput::~FollowOutput() = default;

std::shared_ptr<FollowOutput::Service> FollowOutput::add(const std::string& name) {
  // The width is fixed into the prefix here, so setNameWidth() must be called before add().
  auto prefix = [&](OutputStream stream) { return LinePrefixer(linePrefix(name, nameWidth_, stream, colour_)); };
  auto service = std::make_shared<Service>(
      Service{{Service::Stream{prefix(OutputStream::out), {}}, Service::Stream{prefix(OutputStream::err), {}}}});
  services_.push_back(service);
  return service;
}

void FollowOutput::take(Service& service, OutputStream stream, std::string_view data) {
  Service::Stream& lines = service.of(stream);
  if (dropping_) {
    // The line begun before the gap would be joined to one after it.
    service.Dropped += data.size() + lines.Lines.discard();
    lines.PartialSince.reset();
    return;
  }
  if (data.empty()) {
    lines.Lines.flush(batch_);
  } else {
    lines.Lines.feed(data, batch_);
  }
  // Any data that leaves a line unfinished restarts its pause.
  lines.PartialSince = lines.Lines.hasPartial() && !data.empty() ? std::optional(Clock::now()) : std::nullopt;
  // Checked here too, so that much output arriving between two send() calls can neither swell the
  // batch nor delay a pause.
  if (batch_.size() >= batchSize) {
    queueBatch();
    regulate(Clock::now());
  }
}

void FollowOutput::showDuePartialLines(Clock::time_point now) {
  for (auto& service : services_)
    for (auto& stream : service->Streams)
      if (stream.PartialSince && now >= *stream.PartialSince + partialLinePause) {
        stream.Lines.flush(batch_);
        // Left set, it would keep nextDeadline() in the past.
        stream.PartialSince.reset();
      }
}

void FollowOutput::queueBatch() {
  if (batch_.empty()) return;
  printer_.live(std::exchange(batch_, {}), [](const Error& error) {
    return os::logger::formatLine(fmt::format("Failed to print the output of the services: {}", error.message()));
  });
  batch_.reserve(2 * batchSize);
}

void FollowOutput::send(Clock::time_point now) {
  queueBatch();
  regulate(now);
}

void FollowOutput::regulate(Clock::time_point now) {
  size_t queued = printer_.queuedLive();
  if (printer_.outGone()) {
    // Nothing will be written any more: read on, and count what is dropped.
    dropping_ = true;
    paused_ = false;
    watch_.resumeFollowed();
  } else if (paused_) {
    // Patience runs from the later of the pause and the last progress: paused at 10 s with
    // progress at 11.5 s, the reader counts as stalled at 13.5 s.
    bool stalled = now - std::max(pausedAt_, printer_.liveProgress()) >= patience;
    if (queued <= lowWater || stalled) {
      paused_ = false;
      dropping_ = stalled && queued > lowWater;
      watch_.resumeFollowed();
    }
  } else if (dropping_) {
    // Dropping ends at lowWater, not highWater, so the state does not flip with every small write.
    dropping_ = queued > lowWater;
  } else if (queued > highWater) {
    paused_ = true;
    pausedAt_ = now;
    watch_.pauseFollowed();
  }
}

std::optional<FollowOutput::Clock::time_point> FollowOutput::nextDeadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
  for (const auto& service : services_)
    for (const auto& stream : service->Streams)
      if (stream.PartialSince) consider(*stream.PartialSince + partialLinePause);
  // Without this deadline a stalled reader might go unnoticed while all followed streams are
  // paused.
  if (paused_) consider(std::max(pausedAt_, printer_.liveProgress()) + patience);
  return next;
}

size_t FollowOutput::dropped(const Service& service) { return service.Dropped; }

}  // namespace ze::supervisor
