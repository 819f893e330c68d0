// The server side of localrun's control socket (control_protocol.h), on
// the run's one loop: the listening socket and every client are
// non-blocking descriptors of the child watch, so a client can make the
// loop wait for nothing. What a client may cost is bounded: a request line
// of maxRequestSize, maxClients at once (the next is told so and closed),
// idleLimit without a request while no answer is owed, and maxUnsentAnswer
// bytes it does not read. Only the user the tool runs as is served: every
// connection's peer is checked with SO_PEERCRED.
//
// The server owns WORKSPACE/.ze-local until it closes: the folder (0700),
// the socket (0600) and localrun.pid, a file locked meanwhile, so that a
// second localrun in the workspace sees the first and leaves its socket
// alone. A socket left by a run that was killed is replaced. All three are
// removed when the server closes.
#pragma once

#include "io/child_watch.h"
#include "os/error.h"
#include "os/offload.h"
#include "os/unique_fd.h"
#include "supervisor/control_protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ze::supervisor {

class ControlServer {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientId = std::uint64_t;
  // A request of client `client`: it gets no other answer, and sends no
  // further request is read, until answer() is called for it.
  using OnRequest = std::function<void(ClientId client, const ControlRequest& request)>;

  static constexpr size_t maxClients = 32;
  static constexpr auto idleLimit = std::chrono::seconds(5);
  static constexpr size_t maxUnsentAnswer = 4 << 20;

  // Claims WORKSPACE/.ze-local and listens there. Fails, touching nothing
  // another run owns, when another localrun holds the workspace (the
  // message says which) or the folder cannot be had.
  static Result<std::unique_ptr<ControlServer>> create(const std::string& workspace, io::ChildWatch& watch,
                                                       OnRequest onRequest);
  // Closes, if close() was not called.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& workspace() const { return workspace_; }

  // Sends `line` (one answer, newline included) to the client; nothing
  // when it is gone.
  void answer(ClientId client, const std::string& line);
  // When the next idle client is due to be dropped.
  std::optional<Clock::time_point> nextDeadline() const;
  // Drops the clients idle past idleLimit.
  void dropIdle(Clock::time_point now);
  // Stops listening, drops every client and removes what the server put in
  // the workspace. The removal is made on `removal` when given: freeing the
  // folder's block can wait for the disk (half a millisecond on a file
  // system with discard and no journal), and a stop need not wait for it.
  // Once closed, the server answers nobody.
  void close(os::Offload* removal = nullptr);

 private:
  struct Client {
    os::UniqueFd Fd;
    std::string Received;
    std::string Unsent;
    Clock::time_point LastActivity;
    bool Awaiting = false;       // a request is being worked on
    bool InputEnded = false;     // the peer sent its last byte, or must send no more
    bool CloseWhenSent = false;  // after an error that ends the connection
    std::uint32_t Watched = 0;   // the epoll events asked for
  };

  ControlServer(std::string workspace, io::ChildWatch& watch, OnRequest onRequest, os::UniqueFd folder,
                os::UniqueFd lock, os::UniqueFd listener);
  Status listen();
  void acceptClients();
  void refuse(os::UniqueFd fd, std::string_view why);
  void onReadable(ClientId id, std::uint32_t events);
  void readFrom(Client& client);
  static bool finished(const Client& client);
  void serveLines(ClientId id);
  void flush(ClientId id);
  void updateWatch(Client& client);
  void drop(ClientId id);

  std::string workspace_;
  io::ChildWatch& watch_;
  OnRequest onRequest_;
  os::UniqueFd folder_;
  os::UniqueFd lock_;
  os::UniqueFd listener_;
  std::map<ClientId, Client> clients_;
  ClientId nextClient_ = 1;
  std::optional<ClientId> serving_;  // whose request handler runs
};

}  // namespace ze::supervisor
