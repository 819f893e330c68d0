#include "builder/build_scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_capture.h"

namespace ze::builder {
namespace {

using ze::testing::StreamCapture;

// Each item's block: a line from prepare, one from work after a delay that
// makes later items finish first.
PassSteps delayedSteps(size_t count, std::vector<size_t>& prepared, std::atomic<int>& active, int& mostActive,
                       std::mutex& mutex) {
  PassSteps steps;
  steps.Prepare = [&](size_t i, OutputBlock& output) {
    prepared.push_back(i);
    output.say(fmt::format("prepare {}\n", i));
  };
  steps.Work = [&, count](size_t i, OutputBlock& output) {
    int now = ++active;
    {
      std::lock_guard lock(mutex);
      mostActive = std::max(mostActive, now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (count - i)));
    output.say(fmt::format("work {}\n", i));
    --active;
  };
  return steps;
}

std::string expectedText(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += fmt::format("prepare {}\nwork {}\n", i, i);
  return text;
}

TEST(BuildScheduler, BlocksComeOutInListOrderWhateverOrderTheyEnd) {
  struct Case {
    unsigned Jobs;
    int MostActive;  // at most
  };
  for (const Case& c : {Case{1, 1}, Case{4, 4}, Case{16, 12}}) {
    SCOPED_TRACE(c.Jobs);
    constexpr size_t count = 12;
    std::vector<size_t> prepared;
    std::atomic<int> active = 0;
    int mostActive = 0;
    std::mutex mutex;
    PassSteps steps = delayedSteps(count, prepared, active, mostActive, mutex);
    StreamCapture capture(STDOUT_FILENO);
    runPass(count, c.Jobs, steps, nullptr);
    EXPECT_EQ(capture.finish(), expectedText(count));
    std::vector<size_t> inOrder;
    for (size_t i = 0; i < count; ++i) inOrder.push_back(i);
    EXPECT_EQ(prepared, inOrder);
    EXPECT_LE(mostActive, c.MostActive);
    if (c.Jobs > 1) {
      EXPECT_GT(mostActive, 1) << "nothing ran at the same time";
    }
  }
}

// A block is printed as soon as it and all before it are complete, not at
// the end of the pass: the first item's block is out while the second waits.
TEST(BuildScheduler, PrintsABlockOnceEveryEarlierOneIsComplete) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  PassSteps steps;
  steps.Prepare = [](size_t, OutputBlock&) {};
  steps.Work = [&](size_t i, OutputBlock& output) {
    output.say(fmt::format("work {}\n", i));
    if (i != 1) return;
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  };
  StreamCapture capture(STDOUT_FILENO);
  std::string seenWhileWaiting;
  std::thread pass([&] { runPass(3, 3, steps, nullptr); });
  // Item 0's block must show up while item 1 still waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    seenWhileWaiting = capture.peek();
    if (!seenWhileWaiting.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  pass.join();
  EXPECT_EQ(seenWhileWaiting, "work 0\n");
  EXPECT_EQ(capture.finish(), "work 0\nwork 1\nwork 2\n");
}

// Entries 0, 1 and 2 work in one folder, 3, 4 and 5 each in its own. The
// first holds its folder until the other three are done: entries 1 and 2
// must wait for it, and then run one after the other, while 3 to 5 run at
// once beside it.
TEST(BuildScheduler, EntriesOfOneFolderRunOneAfterAnotherInListOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  int inSharedFolder = 0;
  int mostInSharedFolder = 0;
  int othersDone = 0;
  std::vector<size_t> sharedOrder;
  PassSteps steps;
  steps.Prepare = [](size_t, OutputBlock&) {};
  steps.Folder = [](size_t i) { return i < 3 ? std::string("src/ze-same") : fmt::format("src/ze-{}", i); };
  steps.Work = [&](size_t i, OutputBlock& output) {
    output.say(fmt::format("work {}\n", i));
    std::unique_lock lock(mutex);
    if (i >= 3) {
      ++othersDone;
      changed.notify_all();
      return;
    }
    mostInSharedFolder = std::max(mostInSharedFolder, ++inSharedFolder);
    sharedOrder.push_back(i);
    if (i == 0) changed.wait_for(lock, std::chrono::seconds(10), [&] { return othersDone == 3; });
    --inSharedFolder;
  };
  StreamCapture capture(STDOUT_FILENO);
  runPass(6, 6, steps, nullptr);
  EXPECT_EQ(capture.finish(), "work 0\nwork 1\nwork 2\nwork 3\nwork 4\nwork 5\n");
  EXPECT_EQ(othersDone, 3);
  EXPECT_EQ(mostInSharedFolder, 1);
  EXPECT_EQ(sharedOrder, (std::vector<size_t>{0, 1, 2}));
}

// However many jobs ask, no more run at once than the descriptors allow,
// counted at DescriptorGate::perJob each and at what finished blocks still
// hold; and one always may, so the pass goes on with none to spare.
TEST(DescriptorGate, LetsInNoMoreJobsThanTheDescriptorsAllow) {
  constexpr size_t per = DescriptorGate::perJob;
  struct Case {
    size_t Available;
    size_t HeldByABlock;  // by a block that a job left before the others came, never printed
    size_t MostAtOnce;    // at most
  };
  for (const Case& c : {Case{0, 0, 1}, Case{per - 1, 0, 1}, Case{2 * per, 0, 2}, Case{5 * per + 3, 0, 5},
                        Case{5 * per, 3 * per, 2}, Case{2 * per, 4 * per, 1}}) {
    SCOPED_TRACE(c.Available);
    DescriptorGate gate(c.Available);
    gate.enter();
    gate.leave(c.HeldByABlock);
    std::mutex mutex;
    size_t active = 0;
    size_t most = 0;
    auto job = [&] {
      for (int round = 0; round < 50; ++round) {
        gate.enter();
        {
          std::lock_guard lock(mutex);
          most = std::max(most, ++active);
        }
        std::this_thread::yield();
        {
          std::lock_guard lock(mutex);
          --active;
        }
        gate.leave(0);
      }
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back(job);
    threads.clear();  // joins
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, c.MostAtOnce);
  }
}

}  // namespace
}  // namespace ze::builder
