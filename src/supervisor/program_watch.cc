/*
 * Gathers the changes a folder watch reports and holds each back, per service, until `settle` has
 * passed without another. The loop's descriptor callback runs takeChanges(), which fills
 * `pending_`; nextDeadline() gives the earliest due time, and takeSettled() hands over what is due
 * and forgets it.
 */
#include "supervisor/program_watch.h"

#include "os/file_path.h"

#include <sys/epoll.h>

#include <string_view>

namespace ze::supervisor {

namespace {

constexpr std::string_view servicePrefix = "ze-";
constexpr std::string_view configSuffix = ".json";

}  // namespace

Result<std::unique_ptr<ProgramWatch>> ProgramWatch::create(const std::string& folder, io::ChildWatch& watch) {
  ZE_TRY_ASSIGN(auto changes, os::FolderWatch::create(folder));
  std::unique_ptr<ProgramWatch> programs(new ProgramWatch(folder, std::move(changes), watch));
  // The callback keeps a raw pointer: the object lives on the heap, so its address holds when the
  // unique_ptr is moved to the caller.
  ZE_TRY(watch.watchDescriptor(programs->changes_.fd(), EPOLLIN,
                               [raw = programs.get()](std::uint32_t) { raw->takeChanges(); }));
  return programs;
}

// Runs before the members go, so the descriptor is still open when it leaves the loop.
ProgramWatch::~ProgramWatch() { watch_.unwatchDescriptor(changes_.fd()); }

std::optional<std::string> ProgramWatch::programOf(const std::string& entry) {
  if (entry.starts_with(servicePrefix) && entry.size() > servicePrefix.size()) return entry;
  // "mail.json" gives "ze-mail"; a bare ".json" or "ze-" belongs to no service.
  if (entry.ends_with(configSuffix) && entry.size() > configSuffix.size())
    return std::string(servicePrefix) + entry.substr(0, entry.size() - configSuffix.size());
  return std::nullopt;
}

void ProgramWatch::takeChanges() {
  // A later change replaces the earlier due time: changes at 0 and 200 ms settle once, at 500 ms.
  auto due = Clock::now() + settle;
  for (const auto& entry : changes_.takeChanges())
    if (auto program = programOf(entry)) pending_[*program] = Pending{os::joinPath(folder_, entry), due};
}

std::vector<ProgramWatch::Change> ProgramWatch::takeSettled(Clock::time_point now) {
  std::vector<Change> settled;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.Due > now) {
      ++it;
      continue;
    }
    settled.push_back({it->first, it->second.Entry});
    it = pending_.erase(it);
  }
  return settled;
}

std::optional<ProgramWatch::Clock::time_point> ProgramWatch::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [program, pending] : pending_)
    if (!next || pending.Due < *next) next = pending.Due;
  return next;
}

}  // namespace ze::supervisor
