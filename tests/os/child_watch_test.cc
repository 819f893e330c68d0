#include "os/child_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace ze::os {
namespace {

struct Ended {
  std::string status;  // "ok" or the failure's text
  bool killedByCancel = false;
  std::string out;
  std::string err;
  int calls = 0;
};

std::string contents(const CapturedOutput& capture) {
  UniqueFd file(::memfd_create("captured", MFD_CLOEXEC));
  if (!file || !capture.writeTo(file.get())) throw std::runtime_error("cannot copy the captured output");
  std::string text(capture.size(), '\0');
  if (::pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot read the captured output back");
  return text;
}

std::shared_ptr<Child> startShell(const std::string& script) {
  auto child = spawn({.program = "sh", .args = {"-c", script}, .output = Output::capture});
  if (!child) throw std::runtime_error(child.error().message());
  return std::make_shared<Child>(std::move(*child));
}

class ChildWatchTest : public ::testing::Test {
 protected:
  UniqueFd cancel{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ChildWatch watch{cancel.get()};
  std::map<std::string, Ended> ended;
  std::atomic<int> reported{0};

  void add(const std::string& name, const std::string& script) {
    watch.add(startShell(script),
              [this, name](const ChildOutcome& outcome, const CapturedOutput& out, const CapturedOutput& err) {
                Ended& end = ended[name];
                end.status = !outcome.status              ? outcome.status.error().message()
                             : outcome.status->success() ? "ok"
                                                         : outcome.status->describe();
                end.killedByCancel = outcome.killedByCancel;
                end.out = contents(out);
                end.err = contents(err);
                ++end.calls;
                ++reported;
                reported.notify_all();
              });
  }
};

// Many children at once, each with its own streams and status: nothing of
// one may end up with another, and each is reported exactly once.
TEST_F(ChildWatchTest, KeepsEveryChildsStreamsAndStatusApart) {
  constexpr int count = 40;
  for (int i = 0; i < count; ++i)
    add(std::to_string(i), "printf out" + std::to_string(i) + "; printf err" + std::to_string(i) + " >&2; exit " +
                               std::to_string(i % 4));
  watch.run();
  ASSERT_EQ(ended.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Ended& end = ended[std::to_string(i)];
    EXPECT_EQ(end.calls, 1) << i;
    EXPECT_EQ(end.out, "out" + std::to_string(i));
    EXPECT_EQ(end.err, "err" + std::to_string(i));
    EXPECT_EQ(end.status, i % 4 == 0 ? "ok" : "exit status " + std::to_string(i % 4));
    EXPECT_FALSE(end.killedByCancel);
  }
}

// Several children writing more than a pipe holds, at the same time: each
// must be drained while the others are, or they would never end.
TEST_F(ChildWatchTest, DrainsChildrenThatWriteMoreThanAPipeHolds) {
  for (const char* name : {"a", "b", "c"})
    add(name, std::string("i=0; while [ $i -lt 20000 ]; do echo ") + name +
                  "123456789012345678901234567890123456789012345678901234567890; i=$((i+1)); done");
  watch.run();
  for (const char* name : {"a", "b", "c"}) {
    const Ended& end = ended[name];
    EXPECT_EQ(end.out.size(), 20000u * 62) << name;
    EXPECT_EQ(end.out.substr(0, 62), std::string(name) + "123456789012345678901234567890123456789012345678901234567890\n");
    EXPECT_EQ(end.status, "ok");
  }
}

// A child that leaves a background process holding its standard output is
// done only when that process has written its last byte and closed it.
TEST_F(ChildWatchTest, WaitsForWhatTheChildLeftBehindToCloseItsOutput) {
  add("parent", "(sleep 0.3; printf late) & printf early");
  watch.run();
  EXPECT_EQ(ended["parent"].out, "earlylate");
  EXPECT_EQ(ended["parent"].status, "ok");
}

// Cancelling kills every child still running; the watch then ends.
TEST_F(ChildWatchTest, CancellationKillsTheChildrenStillRunning) {
  add("quick", "printf done");
  add("sleeper1", "printf started; exec sleep 60");
  add("sleeper2", "exec sleep 60");
  std::thread canceller([this] {
    // Cancels once the quick child (the only one that can end by itself)
    // has been reported, so that its end is its own.
    reported.wait(0);
    std::uint64_t one = 1;
    (void)!::write(cancel.get(), &one, sizeof one);
  });
  watch.run();
  canceller.join();
  EXPECT_EQ(ended["quick"].status, "ok");
  EXPECT_FALSE(ended["quick"].killedByCancel);
  for (const char* name : {"sleeper1", "sleeper2"}) {
    EXPECT_EQ(ended[name].status, "signal: killed") << name;
    EXPECT_TRUE(ended[name].killedByCancel) << name;
  }
  EXPECT_EQ(ended["sleeper1"].out, "started");
}

}  // namespace
}  // namespace ze::os
