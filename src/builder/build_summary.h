// The account of one `localbuild` run, written to standard error at its end:
// what was listed, skipped, cloned, built and what failed, the services and
// their ports, the PDFs, the proxy file and the time it all took.
#pragma once

#include "builder/caddyfile.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ze::builder {

class BuildSummary {
 public:
  BuildSummary() : start_(std::chrono::steady_clock::now()) {}

  // Sets the list; the calls below name a repository by its place in it.
  // Calls for different repositories may come from different threads.
  void listed(const std::vector<std::string>& names);
  void skipped(size_t index, std::string reason) { repos_.at(index).SkipReason = std::move(reason); }
  void cloned(size_t index) { repos_.at(index).Cloned = true; }
  void failed(size_t index, std::string command, std::string error);
  void pdfWritten(size_t index, std::string path) { repos_.at(index).PDFs.push_back(std::move(path)); }
  void proxyFile(std::string outcome) { proxyFile_ = std::move(outcome); }
  // Under --update: a repository counts as built when its recipe ran (it
  // may have been cloned on an earlier run), and the counts of what the
  // update did are told after the clones.
  void built(size_t index) { repos_.at(index).Built = true; }
  // A program, or a front end, reached bin/: counted apart from the PDFs,
  // which may fail after it.
  void programBuilt(size_t index) { ++repos_.at(index).Programs; }
  void frontEndBuilt(size_t index) { ++repos_.at(index).FrontEnds; }
  struct UpdateCounts {
    size_t Cloned = 0;
    size_t Updated = 0;
    size_t Unchanged = 0;
    size_t Kept = 0;
    size_t Removed = 0;
  };
  void updateCounts(UpdateCounts counts) { updateCounts_ = counts; }

  // The summary's lines. A repository counts as built when its recipe ran
  // without a failure; the programs and front ends that reached bin/ are
  // counted apart. The last line says what to run next.
  std::string render(const ServicePorts& servicesPorts) const;

 private:
  struct Failure {
    std::string Command;
    std::string Error;
  };
  struct Repo {
    std::string Name;
    std::string SkipReason = {};  // empty unless skipped
    bool Cloned = false;
    bool Built = false;
    std::vector<Failure> Failures = {};
    std::vector<std::string> PDFs = {};
    size_t Programs = 0;
    size_t FrontEnds = 0;
  };

  std::chrono::steady_clock::time_point start_;
  std::vector<Repo> repos_;
  std::string proxyFile_;
  std::optional<UpdateCounts> updateCounts_;
};

}  // namespace ze::builder
