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

}  // namespace
}  // namespace ze::builder
