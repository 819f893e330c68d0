// `localrun --logs`: every line of every service, from both streams, goes to
// logs/SHORT.log in the workspace, as records of log_record.h. A line longer
// than LinePrefixer::maxLine is written in pieces of that size, each a record
// of its own, as --follow shows it; a line begun and not ended is written at
// the end of its stream.
//
// The loop only gathers records into batches; a writer thread of its own
// writes them, so a slow or stuck disk never holds up the loop. What waits
// for the writer is bounded: beyond highWater the services' streams are no
// longer read (their children wait on their own pipes, and nothing is lost)
// until the writer is down to lowWater. A writer that writes nothing for
// `patience` is taken as stuck: the streams are read again, and what cannot
// be queued is dropped and counted.
//
// A file is rotated past rotateAt to SHORT.log.1, which replaces the older
// one. No link is followed: the folder is opened without following one and
// the files are opened beneath it the same way, as regular files only. What
// a write cannot take (a full disk) is dropped whole, batch by batch, so the
// file holds whole records only; it is counted, and logged once when it
// starts and once at the end.
#pragma once

#include "os/child_watch.h"
#include "os/error.h"
#include "supervisor/line_prefixer.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

class LogFiles {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t rotateAt = 64 << 20;
  static constexpr size_t batchSize = 256 << 10;
  static constexpr size_t highWater = 16 << 20;
  static constexpr size_t lowWater = 4 << 20;
  static constexpr auto patience = std::chrono::seconds(2);
  // The folder, in the workspace.
  static constexpr std::string_view folderName = "logs";

  struct Service;

  // Opens logs/ in the current folder, creating it (mode 0700) when it is
  // missing, and starts the writer. Fails when the folder is a link or no
  // folder, or cannot be made or opened.
  static Result<std::unique_ptr<LogFiles>> open(os::ChildWatch& watch);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // The log of one start of `program` ("ze-mail" writes to logs/mail.log);
  // every start of a program writes to the same file.
  std::shared_ptr<Service> add(const std::string& program);
  // Takes what the service wrote on `stream`; an empty view is its end,
  // which writes a line begun and not ended.
  void take(Service& service, OutputStream stream, std::string_view data);
  // Queues what is gathered for the writer, pauses or resumes reading by
  // how far it is behind, and logs losses that began since the last call.
  void send(Clock::time_point now);
  // When send() must next look at a paused writer.
  std::optional<Clock::time_point> nextDeadline() const;
  // Queues the rest and waits up to `timeout` for the writer to write
  // everything; then logs what was lost in all. False when the writer did
  // not finish: it is then left to the process's end.
  bool finish(std::chrono::milliseconds timeout);

  // What file `program` writes to, in the workspace: "logs/mail.log".
  static std::string pathOf(std::string_view program);

 private:
  struct Writer;
  struct File;
  LogFiles(os::ChildWatch& watch, std::unique_ptr<Writer> writer);
  size_t fileOf(const std::string& program);
  void queue(File& file);
  void regulate(Clock::time_point now);
  void reportLosses(bool final);

  os::ChildWatch& watch_;
  std::unique_ptr<Writer> writer_;
  std::vector<std::unique_ptr<File>> files_;
  std::map<std::string, size_t> fileIndex_;
  bool paused_ = false;
  bool dropping_ = false;
  Clock::time_point pausedAt_{};
};

}  // namespace ze::supervisor
