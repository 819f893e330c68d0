// The account of one `localbuild` run, written to standard error at its end:
// what was listed, skipped, cloned, built and what failed, the services and
// their ports, the PDFs, the proxy file and the time it all took.
#pragma once

#include "builder/caddyfile.h"

#include <chrono>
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
  void skipped(size_t index, std::string reason) { repos_.at(index).skipReason = std::move(reason); }
  void cloned(size_t index) { repos_.at(index).cloned = true; }
  void failed(size_t index, std::string command, std::string error);
  void pdfWritten(size_t index, std::string path) { repos_.at(index).pdfs.push_back(std::move(path)); }
  void proxyFile(std::string outcome) { proxyFile_ = std::move(outcome); }

  // The summary's lines. A repository counts as built when its recipe ran
  // without a failure.
  std::string render(const ServicePorts& servicesPorts) const;

 private:
  struct Failure {
    std::string command;
    std::string error;
  };
  struct Repo {
    std::string name;
    std::string skipReason = {};  // empty unless skipped
    bool cloned = false;
    std::vector<Failure> failures = {};
    std::vector<std::string> pdfs = {};
  };

  std::chrono::steady_clock::time_point start_;
  std::vector<Repo> repos_;
  std::string proxyFile_;
};

}  // namespace ze::builder
