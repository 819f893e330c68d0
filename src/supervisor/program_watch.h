// `localrun --watch`: the entries of bin/ that are replaced (written and
// closed, or moved in, as `localbuild --update` and `mv` replace them),
// told per service once the folder has been quiet for `settle`: bin/ze-X
// and bin/X.json belong to the service ze-X.
#pragma once

#include "io/child_watch.h"
#include "os/folder_watch.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ze::supervisor {

class ProgramWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto settle = std::chrono::milliseconds(300);

  // Watches `folder` (as named in the messages: "bin") on the loop of `watch`.
  static Result<std::unique_ptr<ProgramWatch>> create(const std::string& folder, io::ChildWatch& watch);
  ~ProgramWatch();
  ProgramWatch(const ProgramWatch&) = delete;
  ProgramWatch& operator=(const ProgramWatch&) = delete;

  struct Change {
    std::string Program;  // ze-X
    std::string Entry;    // bin/ze-X or bin/X.json, the last one replaced
  };
  // The services whose entries have settled, each once.
  std::vector<Change> takeSettled(Clock::time_point now);
  std::optional<Clock::time_point> nextDeadline() const;

  // The service an entry of the folder belongs to, if any.
  static std::optional<std::string> programOf(const std::string& entry);

 private:
  ProgramWatch(std::string folder, os::FolderWatch changes, io::ChildWatch& watch)
      : folder_(std::move(folder)), changes_(std::move(changes)), watch_(watch) {}
  void takeChanges();

  struct Pending {
    std::string Entry;
    Clock::time_point Due;
  };
  std::string folder_;
  os::FolderWatch changes_;
  io::ChildWatch& watch_;
  std::map<std::string, Pending> pending_;
};

}  // namespace ze::supervisor
