#include "io/child_watch.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace ze::io {
namespace {

struct Ended {
  std::string Status;  // "ok" or the failure's text
  std::string Out;
  std::string Err;
  int Calls = 0;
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
  auto child = os::spawn({.Program = "sh", .Args = {"-c", script}, .Output = os::Output::capture});
  if (!child) throw std::runtime_error(child.error().message());
  return std::make_shared<Child>(std::move(*child));
}

class ChildWatchTest : public ::testing::Test {
 protected:
  // Stands in for the signalfd: readable once written to.
  UniqueFd signal{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ChildWatch watch{ChildWatch::create(signal.get()).value()};
  std::map<std::string, Ended> ended;

  std::shared_ptr<Child> add(const std::string& name, const std::string& script) {
    auto child = startShell(script);
    watch.add(child, [this, name](const ChildOutcome& outcome, std::unique_ptr<ChildOutput> output) {
      Ended& end = ended[name];
      end.Status = !outcome.Status             ? outcome.Status.error().message()
                   : outcome.Status->success() ? "ok"
                                               : outcome.Status->describe();
      end.Out = contents(output->Out);
      end.Err = contents(output->Err);
      ++end.Calls;
    });
    return child;
  }

  void runAll() {
    while (watch.active() > 0) watch.doWork(std::nullopt);
  }
};

// Many children at once, each with its own streams and status: nothing of
// one may end up with another, and each is reported exactly once.
TEST_F(ChildWatchTest, KeepsEveryChildsStreamsAndStatusApart) {
  constexpr int count = 40;
  for (int i = 0; i < count; ++i)
    add(std::to_string(i),
        "printf out" + std::to_string(i) + "; printf err" + std::to_string(i) + " >&2; exit " + std::to_string(i % 4));
  runAll();
  ASSERT_EQ(ended.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Ended& end = ended[std::to_string(i)];
    EXPECT_EQ(end.Calls, 1) << i;
    EXPECT_EQ(end.Out, "out" + std::to_string(i));
    EXPECT_EQ(end.Err, "err" + std::to_string(i));
    EXPECT_EQ(end.Status, i % 4 == 0 ? "ok" : "exit status " + std::to_string(i % 4));
  }
}

// Several children writing more than a pipe holds, at the same time: each
// must be drained while the others are, or they would never end.
TEST_F(ChildWatchTest, DrainsChildrenThatWriteMoreThanAPipeHolds) {
  for (const char* name : {"a", "b", "c"})
    add(name, std::string("i=0; while [ $i -lt 20000 ]; do echo ") + name +
                  "123456789012345678901234567890123456789012345678901234567890; i=$((i+1)); done");
  runAll();
  for (const char* name : {"a", "b", "c"}) {
    const Ended& end = ended[name];
    EXPECT_EQ(end.Out.size(), 20000u * 62) << name;
    EXPECT_EQ(end.Out.substr(0, 62),
              std::string(name) + "123456789012345678901234567890123456789012345678901234567890\n");
    EXPECT_EQ(end.Status, "ok");
  }
}

// A child that leaves a background process holding its standard output is
// done only when that process has written its last byte and closed it.
TEST_F(ChildWatchTest, WaitsForWhatTheChildLeftBehindToCloseItsOutput) {
  add("parent", "(sleep 0.3; printf late) & printf early");
  runAll();
  EXPECT_EQ(ended["parent"].Out, "earlylate");
  EXPECT_EQ(ended["parent"].Status, "ok");
}

// Children killed while watched are reported as killed, with what they
// wrote before; the others end on their own.
TEST_F(ChildWatchTest, ReportsChildrenKilledWhileWatched) {
  // The quick child ends once sleeper1 has written.
  ze::testing::TempFolder scratch;
  const std::string marker = scratch.path() + "/marker";
  add("quick", "while [ ! -e " + marker + " ]; do sleep 0.01; done; rm -f " + marker + "; printf done");
  auto sleeper1 = add("sleeper1", "printf started; : > " + marker + "; exec sleep 60");
  auto sleeper2 = add("sleeper2", "exec sleep 60");
  // Once the quick child is reported, so that its end is its own.
  while (ended.count("quick") == 0) watch.doWork(std::nullopt);
  ASSERT_TRUE(sleeper1->kill(SIGKILL));
  ASSERT_TRUE(sleeper2->kill(SIGKILL));
  runAll();
  EXPECT_EQ(ended["quick"].Status, "ok");
  for (const char* name : {"sleeper1", "sleeper2"}) EXPECT_EQ(ended[name].Status, "signal: killed") << name;
  EXPECT_EQ(ended["sleeper1"].Out, "started");
}

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// With an offload, the pipes of the children that end are closed on its
// thread: every child is still reported whole, and once the offload has
// done its work no descriptor of theirs is left open.
TEST(ChildWatchOffload, ClosesEveryEndedPipeAndKeepsTheOutputsWhole) {
  UniqueFd signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  os::Offload offload;
  offload.run([] {});  // its thread runs: the closes go to it
  std::map<std::string, std::string> outputs;
  size_t before = 0;
  {
    ChildWatch watch = ChildWatch::create(signal.get(), std::make_shared<CaptureBudget>(), &offload).value();
    before = openDescriptors();
    constexpr int count = 30;
    for (int i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      watch.add(startShell("printf out" + name + "; printf err" + name + " >&2"),
                [&outputs, name](const ChildOutcome&, std::unique_ptr<ChildOutput> output) {
                  outputs[name] = contents(output->Out) + "|" + contents(output->Err);
                });
    }
    while (watch.active() > 0) watch.doWork(std::nullopt);
    offload.drain();
    EXPECT_EQ(openDescriptors(), before) << "descriptors of ended children left open";
    ASSERT_EQ(outputs.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(outputs[std::to_string(i)], "out" + std::to_string(i) + "|err" + std::to_string(i));
  }
}

// A round ends at its deadline when nothing else happens, and when the
// signal descriptor becomes readable; at the deadline a child still running
// can be reported as it is, with what it wrote so far.
TEST_F(ChildWatchTest, ARoundEndsAtItsDeadlineOrOnASignal) {
  add("sleeper", "printf partial; exec sleep 60");
  // Rounds with a near deadline end by it; the child goes on running, and
  // its output is drained meanwhile.
  auto until = ChildWatch::Clock::now() + std::chrono::milliseconds(500);
  while (ChildWatch::Clock::now() < until) watch.doWork(ChildWatch::Clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(watch.active(), 1u);
  std::thread signaller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::uint64_t one = 1;
    (void)!::write(signal.get(), &one, sizeof one);
  });
  // Without the signal this round would wait a minute.
  auto started = ChildWatch::Clock::now();
  while (ChildWatch::Clock::now() - started < std::chrono::seconds(30)) {
    watch.doWork(started + std::chrono::seconds(60));
    std::uint64_t value = 0;
    if (::read(signal.get(), &value, sizeof value) == sizeof value) break;
  }
  signaller.join();
  EXPECT_LT(ChildWatch::Clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(watch.unreaped(), 1u);

  watch.finishNow();
  EXPECT_EQ(watch.active(), 0u);
  EXPECT_EQ(ended["sleeper"].Status, "wait: the process did not end in time");
  EXPECT_EQ(ended["sleeper"].Out, "partial");
}

}  // namespace
}  // namespace ze::io
