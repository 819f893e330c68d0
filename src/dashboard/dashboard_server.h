// The dashboard's HTTP server: one page and a small JSON API, each answer
// taken from the running localrun through its control socket, so that a
// slow or hostile browser costs this process a thread, never the
// supervisor its loop.
//
//   GET  /                              the page (with ?token= on first load: sets the cookie)
//   GET  /api/status                    the status document, as `status --json` prints it
//   GET  /api/services/NAME/logs?n=N    {"name":NAME,"lines":[...]}, the last N lines of its log
//   POST /api/services/NAME/ACTION      restart, stop or start: the control socket's answer
//
// Every request passes the AccessGuard first; every answer carries the
// Content-Security-Policy and nosniff headers. At most maxConnections
// connections are held: the accepting thread waits for a free worker
// before it takes the next, so further clients wait in the kernel's
// backlog, and a client that sends nothing is dropped after the read
// timeout.
#pragma once

#include "os/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ze::dashboard {

inline constexpr size_t maxConnections = 64;
inline constexpr size_t maxBodySize = 4096;

struct DashboardOptions {
  std::string Workspace;
  std::string Host = "127.0.0.1";
  int Port = 45999;
};

class DashboardServer {
 public:
  // Binds the port; the server answers once run() is called.
  static Result<std::unique_ptr<DashboardServer>> create(const DashboardOptions& options);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;

  // Serves until SIGINT or SIGTERM comes, or the workspace's localrun
  // stops answering. `signalFd` is readable when a signal is pending.
  Status run(int signalFd);

  struct State;

 private:
  explicit DashboardServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ze::dashboard
