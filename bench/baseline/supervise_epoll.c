// supervise_epoll: the least a supervisor must do to learn how each child
// ended and what it wrote, as localrun does, for the stop figures of the
// localrun benchmarks. Where `supervise` kills and reaps in two loops and
// leaves its pipes to the process's exit, this one keeps every child's two
// pipes and its pidfd in one epoll set, and on SIGTERM or SIGINT sends
// SIGKILL through each pidfd, then reaps each child as its pidfd says it
// ended and reads each pipe to its end (a hang-up with nothing to read is
// the end without a read), taking each out of the set before it is closed.
// Exits 0 once every child is reaped and every pipe closed.
//
//   supervise_epoll -d DIR   every "ze-" entry of DIR, in name order, started
//                            by name through PATH with DIR as working directory
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_list.h"

struct Child {
  int pidfd;
  int fds[2];  // standard output and standard error, -1 once closed
};

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void watch(int epoll, int fd, uint64_t key) {
  struct epoll_event event = {.events = EPOLLIN, .data.u64 = key};
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
}

// A key names the child and which of its three descriptors is ready.
static uint64_t keyOf(int child, int source) { return (uint64_t)child * 3 + (uint64_t)source; }

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "-d") != 0) {
    fprintf(stderr, "usage: supervise_epoll -d DIR\n");
    return 2;
  }
  int count = 0;
  char** programs = listServices(argv[2], &count);

  sigset_t stop;
  int signals = takeStopSignals(&stop);
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || epoll < 0) die("signalfd/epoll_create1");
  const uint64_t signalKey = UINT64_MAX;
  watch(epoll, signals, signalKey);
  posix_spawnattr_t attr;
  childAttributes(&attr, &stop);

  struct Child* children = calloc((size_t)count, sizeof *children);
  int open = 0;  // pidfds and pipes still in the set
  for (int i = 0; i < count; ++i) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe");
    pid_t pid = 0;
    int rc = spawnService(programs[i], out[1], err[1], &attr, &pid);
    if (rc != 0) {
      fprintf(stderr, "supervise_epoll: %s: %s\n", programs[i], strerror(rc));
      exit(1);
    }
    children[i].pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (children[i].pidfd < 0) die("pidfd_open");
    children[i].fds[0] = out[0];
    children[i].fds[1] = err[0];
    watch(epoll, out[0], keyOf(i, 0));
    watch(epoll, err[0], keyOf(i, 1));
    watch(epoll, children[i].pidfd, keyOf(i, 2));
    open += 3;
  }

  static char chunk[64 << 10];
  struct epoll_event events[64];
  int stopping = 0;
  while (open > 0) {
    int ready = epoll_wait(epoll, events, 64, -1);
    if (ready < 0) continue;  // EINTR
    for (int e = 0; e < ready; ++e) {
      uint64_t key = events[e].data.u64;
      if (key == signalKey) {
        struct signalfd_siginfo info;
        if (read(signals, &info, sizeof info) > 0 && !stopping) {
          stopping = 1;
          for (int i = 0; i < count; ++i) syscall(SYS_pidfd_send_signal, children[i].pidfd, SIGKILL, NULL, 0);
        }
        continue;
      }
      struct Child* child = &children[key / 3];
      int source = (int)(key % 3);
      if (source == 2) {
        siginfo_t info;
        if (waitid(P_PIDFD, (id_t)child->pidfd, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
          epoll_ctl(epoll, EPOLL_CTL_DEL, child->pidfd, NULL);
          --open;
        }
        continue;
      }
      int* fd = &child->fds[source];
      int atEnd = !(events[e].events & EPOLLIN) && (events[e].events & EPOLLHUP);
      if (!atEnd && read(*fd, chunk, sizeof chunk) > 0) continue;  // kept by nobody: the floor holds no output
      epoll_ctl(epoll, EPOLL_CTL_DEL, *fd, NULL);
      close(*fd);
      *fd = -1;
      --open;
    }
  }
  return 0;
}
