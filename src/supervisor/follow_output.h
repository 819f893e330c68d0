// The live view of `localrun --follow`: what each service writes reaches
// standard output line by line as it comes, behind the service's name (see
// line_prefixer.h). Lines are gathered into batches on the loop's thread
// and written by the console printer's thread, so a console that is slow or
// stopped never holds up the loop.
//
// What is queued for the console is bounded. Beyond highWater the followed
// streams are no longer read, so their children wait on their own pipes and
// no byte is lost while the reader keeps up at its own pace. A reader that
// takes nothing for `patience` is taken as stopped: the streams are read
// again and what cannot be queued is dropped, counted per service, until the
// queue has room again.
#pragma once

#include "io/child_watch.h"
#include "io/console_printer.h"
#include "supervisor/line_prefixer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

class FollowOutput {
 public:
  using Clock = std::chrono::steady_clock;
  // A line begun and left this long without more data is shown as it is.
  static constexpr auto partialLinePause = std::chrono::milliseconds(100);
  static constexpr size_t batchSize = 256 << 10;
  static constexpr size_t highWater = 1 << 20;
  static constexpr size_t lowWater = 256 << 10;
  static constexpr auto patience = std::chrono::seconds(2);

  struct Service;

  FollowOutput(io::ConsolePrinter& printer, io::ChildWatch& watch, Colour colour);
  ~FollowOutput();
  FollowOutput(const FollowOutput&) = delete;
  FollowOutput& operator=(const FollowOutput&) = delete;

  // The names are padded to this width.
  void setNameWidth(size_t width) { nameWidth_ = width; }
  std::shared_ptr<Service> add(const std::string& name);
  // Takes what the service wrote on `stream`; an empty view is its end,
  // which shows a line begun and not ended.
  void take(Service& service, OutputStream stream, std::string_view data);
  // Shows the lines begun that waited partialLinePause without more data.
  void showDuePartialLines(Clock::time_point now);
  // Queues what is gathered, then pauses or resumes reading by how far
  // the console is behind.
  void send(Clock::time_point now);
  // When showDuePartialLines() or send() next has something to do.
  std::optional<Clock::time_point> nextDeadline() const;

  // Bytes the service wrote that could not be shown.
  static size_t dropped(const Service& service);

 private:
  void queueBatch();
  void regulate(Clock::time_point now);

  io::ConsolePrinter& printer_;
  io::ChildWatch& watch_;
  Colour colour_;
  size_t nameWidth_ = 0;
  std::vector<std::shared_ptr<Service>> services_;
  std::string batch_;
  bool paused_ = false;
  bool dropping_ = false;
  Clock::time_point pausedAt_{};
};

}  // namespace ze::supervisor
