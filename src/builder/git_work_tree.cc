/*
 * Asks git about a clone by running it as a child process and reading what it prints.
 * workTreeStatus collects the porcelain status and parseWorkTreeStatus decodes it; its result then
 * feeds reasonToKeep, which tells whether the branch may be moved, and sourceIdentity, which
 * condenses commit and local changes into one string. The identity of a changed tree is built from
 * git's own hashes, through files in a temporary folder that is removed when the function returns.
 */
#include "builder/git_work_tree.h"

#include "os/command_output.h"
#include "os/file_path.h"
#include "os/file_system.h"
#include "os/file_writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace ze::builder {

namespace {

// More than this from one query means something is wrong with the clone.
constexpr std::size_t maxQueryOutput = std::size_t{64} << 20;
// Untracked files handed to one `git hash-object`, to stay far from ARG_MAX.
constexpr std::size_t hashBatch = 256;

// Every query names the clone's own .git, so that a folder that is no clone
// can never be taken for part of a repository around it; it takes no lock
// that a developer's git beside it would trip over.
std::vector<std::string> queryEnvironment(std::vector<std::string> environment) {
  // The relative path is resolved in the folder where git is started, which is why each query sets
  // CWD to the clone.
  environment.emplace_back("GIT_DIR=.git");
  environment.emplace_back("GIT_OPTIONAL_LOCKS=0");
  environment.emplace_back("ZE_LOCAL_TOKEN");
  return environment;
}

std::string firstLine(std::string_view text) {
  auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

bool parseCount(std::string_view text, long& into) {
  // Strips the sign that git puts before both counts, since from_chars does not accept '+'. The
  // result is a magnitude: "-5" is stored as 5.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes in one "# " header. Keys it does not know are passed over without an error, so additional
// headers do no harm.
Status readHeader(std::string_view line, WorkTreeStatus& status) {
  auto value = [&](std::string_view key) -> std::optional<std::string_view> {
    if (!line.starts_with(key)) return std::nullopt;
    return line.substr(key.size());
  };
  if (auto oid = value("# branch.oid ")) {
    if (*oid != "(initial)") status.Commit = std::string(*oid);
  } else if (auto head = value("# branch.head ")) {
    if (*head != "(detached)") status.Branch = std::string(*head);
  } else if (value("# branch.upstream ")) {
    status.HasUpstream = true;
  } else if (auto ab = value("# branch.ab ")) {
    // "+2 -5" gives Ahead 2 and Behind 5.
    auto blank = ab->find(' ');
    if (blank == std::string_view::npos || !parseCount(ab->substr(0, blank), status.Ahead) ||
        !parseCount(ab->substr(blank + 1), status.Behind))
      return fail(fmt::format("git status: unreadable line \"{}\"", line));
  }
  return {};
}

// Removes the folder on every way out of the scope that owns it. A failed removal is ignored, as a
// destructor has no way to report it.
struct TempFolder {
  std::string Path;
  ~TempFolder() {
    if (!Path.empty()) (void)os::removeAll(Path);
  }
};

Result<std::string> makeTempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so `pattern` holds the
  // real path afterwards.
  std::string pattern = fmt::format("{}/ze-local-source.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::fromErrno(errno, "mkdtemp", pattern));
  return pattern;
}

// Git's hashes of `files` (absolute, or relative to `folder`), in order.
Result<std::vector<std::string>> hashFiles(const std::string& folder, const std::vector<std::string>& files) {
  std::vector<std::string> ids;
  // With batches of 256, 600 files take three runs of 256, 256 and 88. An empty list starts no
  // process.
  for (std::size_t start = 0; start < files.size(); start += hashBatch) {
    // "--no-filters" hashes the bytes as they are on disk, whatever conversions the attributes ask
    // for, and "--" keeps a file name that begins with '-' from being read as an option.
    std::vector<std::string> args = {"hash-object", "--no-filters", "--"};
    for (std::size_t i = start; i < std::min(files.size(), start + hashBatch); ++i) args.push_back(files[i]);
    ZE_TRY_ASSIGN(std::string out, gitOutput(folder, args));
    std::istringstream lines(out);
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
  }
  // Callers pair hashes with files by index, so a missing line would shift each later hash to the
  // wrong file.
  if (ids.size() != files.size()) return fail("git hash-object: not one hash per file");
  return ids;
}

}  // namespace

Result<WorkTreeStatus> parseWorkTreeStatus(std::string text) {
  WorkTreeStatus status;
  std::string_view rest = text;
  bool skipNext = false;  // a rename's entry is followed by its old path
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // This test comes before the record is looked at, because a rename's old path may itself begin
    // with something like "? ".
    if (skipNext || record.empty()) {
      skipNext = false;
      continue;
    }
    if (record.starts_with("# ")) {
      ZE_TRY(readHeader(record, status));
    } else if (record.starts_with("? ")) {
      // With -z git does not quote paths, so the rest of the record is the path byte for byte.
      status.Untracked.emplace_back(record.substr(2));
    } else if (record.starts_with("1 ") || record.starts_with("u ")) {
      status.Changed = true;
    } else if (record.starts_with("2 ")) {
      status.Changed = true;
      skipNext = true;
    } else if (!record.starts_with("! ")) {
      return fail(fmt::format("git status: unreadable line \"{}\"", record.substr(0, 80)));
    }
  }
  // `record` and `rest` are views into `text`, so it may be moved away no sooner than after the
  // loop.
  status.Raw = std::move(text);
  return status;
}

Result<std::string> gitOutput(const std::string& folder, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment) {
  ZE_TRY_ASSIGN(os::CommandOutput ran,
                os::runForOutput({.Program = "git", .Args = args, .CWD = folder,
                                  .Environment = queryEnvironment(environment)},
                                 maxQueryOutput));
  if (!ran.Status.success()) {
    // The message keeps the first line of git's error output. `args` must not be empty, since its
    // first entry names the subcommand here.
    std::string why = firstLine(ran.Err);
    return fail(fmt::format("git {}: {}{}{}", args.front(), ran.Status.describe(), why.empty() ? "" : ": ", why));
  }
  return std::move(ran.Out);
}

Result<std::string> originURL(const std::string& folder) {
  // Runs git directly instead of through gitOutput, which would turn the exit status for an unset
  // key into an error.
  ZE_TRY_ASSIGN(os::CommandOutput ran,
                os::runForOutput({.Program = "git",
                                  .Args = {"config", "--get", "remote.origin.url"},
                                  .CWD = folder,
                                  .Environment = queryEnvironment({})},
                                 maxQueryOutput));
  // Status 1: the key is not set.
  if (ran.Status.code() == 1 && ran.Status.signal() == 0) return std::string();
  if (!ran.Status.success()) return fail(fmt::format("git config: {}", ran.Status.describe()));
  while (!ran.Out.empty() && ran.Out.back() == '\n') ran.Out.pop_back();
  return std::move(ran.Out);
}

Result<WorkTreeStatus> workTreeStatus(const std::string& folder) {
  // The options override the user's settings. "all" lists the files inside untracked folders one
  // by one, which sourceIdentity needs in order to hash each of them.
  ZE_TRY_ASSIGN(std::string text,
                gitOutput(folder, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all",
                                   "--ignore-submodules=none"}));
  return parseWorkTreeStatus(std::move(text));
}

// The three findings about the branch exclude one another, while local changes may join any of
// them: a changed tree with Ahead 2 gives "local changes and local commits". Being behind is no
// reason to keep.
std::optional<std::string> reasonToKeep(const WorkTreeStatus& status) {
  std::vector<std::string_view> reasons;
  if (status.Changed || !status.Untracked.empty()) reasons.emplace_back("local changes");
  if (status.Branch.empty()) {
    reasons.emplace_back("detached HEAD");
  } else if (!status.HasUpstream) {
    reasons.emplace_back("no upstream branch");
  } else if (status.Ahead > 0) {
    reasons.emplace_back("local commits");
  }
  if (reasons.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(reasons, " and "));
}

Result<std::string> sourceIdentity(const std::string& folder, const WorkTreeStatus& status) {
  if (status.Commit.empty()) return fail("no commit checked out");
  if (!status.Changed && status.Untracked.empty()) return "commit " + status.Commit;

  ZE_TRY_ASSIGN(std::string tempPath, makeTempFolder());
  TempFolder temp{tempPath};
  std::string diff = os::joinPath(temp.Path, "diff");
  // Git writes the diff to a file, so its size is not held to the limit on query output. The other
  // options keep external diff tools, text conversions and colour from altering it.
  ZE_TRY(gitOutput(folder, {"diff", "HEAD", "--binary", "--no-ext-diff", "--no-textconv", "--no-color",
                            "--output=" + diff}));

  // The material: the status, then each file's kind and hash or link target.
  std::string material = status.Raw;
  // Path and description are parted by a NUL, which cannot occur in a path, so the two cannot run
  // into each other.
  auto note = [&](std::string_view path, std::string_view what) {
    material += '\n';
    material += path;
    material += '\0';
    material += what;
  };
  // The diff goes first, which makes ids[0] its hash in the loop further down.
  std::vector<std::string> files = {diff};
  for (const std::string& path : status.Untracked) {
    std::string full = os::joinPath(folder, path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      // The file vanished after the status was taken; that is noted as a state of its own and is
      // no error.
      note(path, "gone");
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    } else if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      // readlink adds no terminating NUL, so its return value sets the length. A failure is noted
      // as an empty target.
      note(path, fmt::format("link {}", std::string_view(target.data(), n > 0 ? static_cast<size_t>(n) : 0)));
    } else {
      note(path, fmt::format("mode {:o}", st.st_mode & S_IFMT));
    }
  }
  ZE_TRY_ASSIGN(std::vector<std::string> ids, hashFiles(folder, files));
  // The diff is noted under an empty name: its path lies in a randomly named folder and would give
  // the same source a new identity on each run.
  for (std::size_t i = 0; i < ids.size(); ++i) note(i == 0 ? "" : files[i], ids[i]);
  std::string materialFile = os::joinPath(temp.Path, "material");
  ZE_TRY(os::writeFile(materialFile, material, 0600));
  // Hashing the material once more shrinks it to a single id of fixed length, however many files
  // went into it.
  ZE_TRY_ASSIGN(std::vector<std::string> id, hashFiles(folder, {materialFile}));
  return fmt::format("changes {} {}", status.Commit, id.front());
}

}  // namespace ze::builder
