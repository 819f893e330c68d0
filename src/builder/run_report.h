// The machine-readable account of one `localbuild` run (--report FILE):
// one JSON document, written atomically at the end of the run, whatever
// became of it. No password of a URL and no token ever appears in it.
#pragma once

#include "builder/caddyfile.h"
#include "os/error.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ze::builder {

struct RepositoryRecord {
  std::string Name;
  std::string CloneURL;
  // cloned, updated, unchanged, kept, skipped or failed.
  std::string Action = "skipped";
  std::optional<std::string> Reason = {};
  std::optional<std::string> Commit = {};
  bool Built = false;
  std::chrono::milliseconds Duration{0};
  std::optional<int> Port = {};
  std::vector<std::string> Outputs = {};  // paths in bin/
  std::optional<std::string> Error = {};  // the first failure
};

struct RunRecord {
  std::chrono::system_clock::time_point Started = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point StartedSteady = std::chrono::steady_clock::now();
  std::vector<RepositoryRecord> Repositories = {};
  ServicePorts Services = {};
  std::optional<std::string> Error = {};  // what ended the run early
};

// The document; `token` (when not empty) is masked wherever it occurs.
std::string reportDocument(const RunRecord& run, std::chrono::milliseconds duration, const std::string& token);

// Writes the document to `path` atomically (PATH.tmp, then renamed).
Status writeReport(const std::string& path, const RunRecord& run, const std::string& token);

}  // namespace ze::builder
