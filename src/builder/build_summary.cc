/*
 * Gathers what happened to each repository of a run and turns it into the closing text. The list
 * has to be set first, since the per-repository calls write into the entry at their index.
 * Rendering then walks the entries once, sorting names into lists and adding up counts, and writes
 * the totals line by line. Counts from an update, when given, replace the clone count and change
 * what counts as built.
 */
#include "builder/build_summary.h"

#include "builder/console_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace ze::builder {

namespace {

// An empty `text` marks the first item, so "a" and "b" give "a, b" with no leading separator.
template <typename T>
std::string joined(const std::vector<T>& items, const std::function<std::string(const T&)>& show) {
  std::string text;
  for (const T& item : items) text += (text.empty() ? "" : ", ") + show(item);
  return text;
}

// 2 and "a, b" give "2 (a, b)"; an empty list leaves the bare count.
std::string countAndList(size_t count, const std::string& list) {
  return list.empty() ? std::to_string(count) : fmt::format("{} ({})", count, list);
}

}  // namespace

// Starts from fresh entries: whatever was recorded per repository before this call is dropped.
void BuildSummary::listed(const std::vector<std::string>& names) {
  repos_.clear();
  for (const std::string& name : names) repos_.push_back({.Name = name});
}

void BuildSummary::failed(size_t index, std::string command, std::string error) {
  repos_.at(index).Failures.push_back({std::move(command), std::move(error)});
}

std::string BuildSummary::render(const ServicePorts& servicesPorts) const {
  std::vector<std::string> skipped, cloned, built, failed, pdfs;
  size_t programs = 0;
  size_t frontEnds = 0;
  for (const Repo& repo : repos_) {
    std::string name = consoleLine(repo.Name);
    // A skipped repository still counts as listed but adds nothing to the lists and totals below.
    if (!repo.SkipReason.empty()) {
      skipped.push_back(fmt::format("{}: {}", name, repo.SkipReason));
      continue;
    }
    if (repo.Cloned) cloned.push_back(name);
    // Without update counts, built is inferred from a clone with no failures.
    if (updateCounts_ ? repo.Built : repo.Cloned && repo.Failures.empty()) built.push_back(name);
    // One item per failure, so a repository with two failed commands adds 2 to the failed count.
    for (const Failure& failure : repo.Failures)
      failed.push_back(fmt::format("{}: {}: {}", name, consoleLine(failure.Command), consoleLine(failure.Error)));
    for (const std::string& pdf : repo.PDFs) pdfs.push_back(consoleLine(pdf));
    programs += repo.Programs;
    frontEnds += repo.FrontEnds;
  }
  // The port comes first in the pair so that the sort goes by port, then name: b on 8081 precedes
  // a on 8082.
  std::vector<std::pair<int, std::string>> services;
  for (const auto& [shortName, port] : servicesPorts) services.emplace_back(port, consoleLine(shortName));
  std::sort(services.begin(), services.end());

  auto same = [](const std::string& s) { return s; };
  auto service = [](const std::pair<int, std::string>& s) { return fmt::format("{} {}", s.second, s.first); };
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = "Summary:\n";
  text += fmt::format("  listed: {}\n", repos_.size());
  text += fmt::format("  skipped: {}\n", countAndList(skipped.size(), joined<std::string>(skipped, same)));
  if (updateCounts_) {
    text +=
        fmt::format("  cloned: {}\n  updated: {}\n  unchanged: {}\n  kept: {}\n  removed: {}\n", updateCounts_->Cloned,
                    updateCounts_->Updated, updateCounts_->Unchanged, updateCounts_->Kept, updateCounts_->Removed);
  } else {
    text += fmt::format("  cloned: {}\n", cloned.size());
  }
  text += fmt::format("  built: {}\n", built.size());
  text += fmt::format("  failed: {}\n", countAndList(failed.size(), joined<std::string>(failed, same)));
  text += fmt::format("  services: {}\n",
                      countAndList(services.size(), joined<std::pair<int, std::string>>(services, service)));
  text += fmt::format("  PDFs written: {}\n", countAndList(pdfs.size(), joined<std::string>(pdfs, same)));
  text += fmt::format("  proxy file: {}\n", proxyFile_.empty() ? "not written" : consoleLine(proxyFile_));
  text += fmt::format("  programs built: {}, front ends built: {}\n", programs, frontEnds);
  text += fmt::format("  total time: {:.1f} s\n", seconds);
  text += "next: PATH=\"$PWD/bin:$PATH\" ze-local localrun --follow, and caddy run in bin/\n";
  return text;
}

}  // namespace ze::builder
