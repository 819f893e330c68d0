// For the tests that need fixed ports: the proxy file sends Caddy to :8080
// (its admin endpoint to :2019) and the services to 46000 and up, the very
// ports a running demo, or a second test run, holds on the same machine.
//
// Such a test gets a network of its own: the calling thread, and every
// process it starts from then on, moves to a new network namespace with only
// loopback, brought up. That takes CAP_SYS_ADMIN (root, as CI runs). Without
// it the test runs on the machine's network if every port is free there,
// holding a machine-wide lock so that two runs take turns; otherwise it is to
// be skipped, with the reason naming the port that is taken.
#pragma once

#include <string>
#include <vector>

namespace ze::e2e {

class FixedPorts {
 public:
  explicit FixedPorts(std::vector<int> ports);
  // Returns the thread to the machine's network (the namespace lives on
  // while processes started in it do) and releases the lock.
  ~FixedPorts();
  FixedPorts(const FixedPorts&) = delete;
  FixedPorts& operator=(const FixedPorts&) = delete;

  // Empty when the test may go on; else why it must be skipped.
  const std::string& skipReason() const { return skipReason_; }
  // Whether the test runs in a network namespace of its own.
  bool isPrivate() const { return private_; }

 private:
  void useMachineNetwork(const std::vector<int>& ports, const std::string& whyNotPrivate);

  int machineNetwork_ = -1;  // the thread's namespace before, to return to
  int lock_ = -1;
  bool private_ = false;
  std::string skipReason_;
};

}  // namespace ze::e2e
