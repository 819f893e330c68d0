#include "os/offload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ze::os {
namespace {

using namespace std::chrono_literals;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The jobs run one at a time, in the order given, away from the caller's
// thread; drain() returns only once the last has run.
TEST(Offload, RunsJobsInOrderOnItsOwnThreadAndDrainWaitsForThem) {
  Offload offload;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  bool onCaller = false;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i)
    offload.run([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) onCaller = true;
      if (i == 0) std::this_thread::sleep_for(50ms);  // the rest queue up meanwhile
      std::lock_guard lock(mutex);
      order.push_back(i);
      running.fetch_sub(1);
    });
  offload.drain();
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onCaller);
}

// A descriptor handed over stays open (its number taken) until its turn,
// and is closed by then.
TEST(Offload, ClosesWhatItIsGivenInItsTurn) {
  Offload offload;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::atomic<bool> release{false};
  offload.run([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  offload.close(UniqueFd(fds[0]));
  EXPECT_TRUE(isOpen(fds[0])) << "closed before the job ahead of it ended";
  release = true;
  offload.drain();
  EXPECT_FALSE(isOpen(fds[0]));
  ::close(fds[1]);
}

// Before its thread runs, a close is made at once: one close costs less
// than a thread's start.
TEST(Offload, ClosesAtOnceWhileItsThreadHasNotStarted) {
  Offload offload;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  offload.close(UniqueFd(fds[0]));
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(offload.started());
  ::close(fds[1]);
}

// A close does not wake a sleeping thread (a caller that closes many wakes
// it once); wake() and drain() do. A drain that did not would wait forever.
TEST(Offload, ClosesQueuedForASleepingThreadOnceWokenOrDrained) {
  Offload offload;
  offload.run([] {});
  offload.drain();  // the thread now sleeps
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  offload.close(UniqueFd(first[0]));
  offload.wake();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (isOpen(first[0]) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(isOpen(first[0]));
  offload.close(UniqueFd(second[0]));
  offload.drain();
  EXPECT_FALSE(isOpen(second[0]));
  ::close(first[1]);
  ::close(second[1]);
}

// What is still queued when the offload goes is run, not dropped: a close
// lost there would leak the descriptor, a signal lost there a child.
TEST(Offload, RunsWhatIsQueuedBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    Offload offload;
    offload.run([&] { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 100; ++i) offload.run([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace ze::os
