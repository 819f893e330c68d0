/*
 * Turns the record of a run into one indented JSON document and replaces the report file with it.
 * reportDocument only formats, with the duration passed in; writeReport reads the clock and hands
 * the text to os::replaceFile. Names, URLs, reasons, errors and output paths pass through one
 * Masker on the way, so a new field of free text has to go through it as well.
 */
#include "builder/run_report.h"

#include "builder/redacted_url.h"
#include "json/writer.h"
#include "os/file_writer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace ze::builder {

namespace {

constexpr int reportVersion = 1;

// RFC 3339, in UTC.
std::string timestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// Keeps a reference to the token, so it must not outlive the string it was built from.
class Masker {
 public:
  explicit Masker(const std::string& token) : token_(token) {}
  json::Value text(const std::string& value) const {
    std::string masked = redactCredentials(value);
    // An empty token is skipped because find would match it at every position. The search resumes
    // past the three stars just written, so a token of "*" cannot match its own mask and loop for
    // ever.
    if (!token_.empty())
      for (size_t at = masked.find(token_); at != std::string::npos; at = masked.find(token_, at + 3))
        masked.replace(at, token_.size(), "***");
    return masked;
  }
  json::Value text(const std::optional<std::string>& value) const {
    // An absent value becomes null while an empty string stays a string, so a reader can tell them
    // apart.
    return value ? text(*value) : json::Value(nullptr);
  }

 private:
  const std::string& token_;
};

json::Value milliseconds(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()); }

}  // namespace

std::string reportDocument(const RunRecord& run, std::chrono::milliseconds duration, const std::string& token) {
  Masker mask(token);
  json::Array repositories;
  for (const RepositoryRecord& repo : run.Repositories) {
    json::Array outputs;
    for (const std::string& output : repo.Outputs) outputs.push_back(mask.text(output));
    repositories.push_back(json::Object{
        {"action", repo.Action},
        {"built", repo.Built},
        {"clone_url", mask.text(repo.CloneURL)},
        {"commit", mask.text(repo.Commit)},
        {"duration_ms", milliseconds(repo.Duration)},
        {"error", mask.text(repo.Error)},
        {"name", mask.text(repo.Name)},
        {"outputs", std::move(outputs)},
        {"port", repo.Port ? json::Value(*repo.Port) : json::Value(nullptr)},
        {"reason", mask.text(repo.Reason)},
    });
  }
  json::Object services;
  for (const auto& [shortName, port] : run.Services) services[std::get<std::string>(mask.text(shortName).Data)] = port;
  json::Object document{{"duration_ms", milliseconds(duration)},
                        {"error", mask.text(run.Error)},
                        {"repositories", std::move(repositories)},
                        {"services", std::move(services)},
                        {"started", timestamp(run.Started)},
                        {"version", reportVersion}};
  return json::writeIndented(json::Value(std::move(document))) + "\n";
}

Status writeReport(const std::string& path, const RunRecord& run, const std::string& token) {
  auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - run.StartedSteady);
  return os::replaceFile(path, reportDocument(run, duration, token), 0644);
}

}  // namespace ze::builder
