#include "supervisor/control_server.h"

#include "os/file_path.h"
#include "os/unix_socket.h"
#include "supervisor/workspace_locator.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace ze::supervisor {

namespace {

constexpr int listenBacklog = 64;
// Connections taken per readiness of the listener: the loop gets back to
// the signals and the children in between.
constexpr int acceptsPerRound = 64;
constexpr size_t readChunk = 16 << 10;
// A claim that raced with a run ending and removing the folder is tried again.
constexpr int claimAttempts = 5;

struct Claim {
  os::UniqueFd Folder;
  os::UniqueFd Lock;
};

bool sameFile(int fd, int folderFd, const char* name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The PID holding the run lock on `lock`, or nullopt when it is free.
std::optional<pid_t> lockHolder(int lock) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(lock, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid;
}

// One try at the folder and its lock; nullopt when the folder was removed
// meanwhile and the claim is to be tried again.
Result<std::optional<Claim>> tryClaim(const std::string& workspace) {
  std::string path = os::joinPath(workspace, runtimeFolderName);
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir", path));
  ZE_TRY_ASSIGN(os::UniqueFd folder, openRuntimeFolder(workspace));
  // A folder made with a looser mode (or umask) is closed to others first.
  if (::fchmod(folder.get(), S_IRWXU) != 0) return fail(Error::fromErrno(errno, "chmod", path));
  std::string lockName(runLockName);
  os::UniqueFd lock(
      ::openat(folder.get(), lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!lock) {
    if (errno == ENOENT) return std::optional<Claim>();
    return fail(Error::fromErrno(errno, "open", os::joinPath(path, runLockName)));
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES) return fail(Error::fromErrno(errno, "lock", path));
    if (auto holder = lockHolder(lock.get()))
      return fail(
          fmt::format("Another localrun (PID {}) controls this workspace; this one runs without control", *holder));
    return std::optional<Claim>();
  }
  // The run that held it may have removed the file, or the folder, just
  // before letting go: the lock is only worth something on the named file.
  struct stat opened {};
  struct stat named {};
  if (!sameFile(lock.get(), folder.get(), lockName.c_str()) || ::fstat(folder.get(), &opened) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev)
    return std::optional<Claim>();
  std::string pid = fmt::format("{}\n", ::getpid());
  // Truncated only when a run that was killed left its text: ext4 takes a
  // truncate to nothing as a file being replaced and writes the file out at
  // its close, which then costs the stop half a millisecond.
  struct stat held {};
  bool stale = ::fstat(lock.get(), &held) != 0 || held.st_size > 0;
  if ((stale && ::ftruncate(lock.get(), 0) != 0) || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
    // Nothing depends on the file's text; the lock is what counts.
  }
  return std::optional<Claim>(Claim{std::move(folder), std::move(lock)});
}

// The folder as a closing server leaves it.
struct LeftFolder {
  std::string Path;
  os::UniqueFd Folder;
  os::UniqueFd Lock;
  bool Socket;  // the server listened: its socket's name is there

  void remove() {
    if (Socket) (void)::unlinkat(Folder.get(), std::string(controlSocketName).c_str(), 0);
    (void)::unlinkat(Folder.get(), std::string(runLockName).c_str(), 0);
    // Left in place when anything else was put there.
    (void)::rmdir(Path.c_str());
    // The lock goes last, with its descriptor.
    Lock.reset();
    Folder.reset();
  }
};

Result<Claim> claim(const std::string& workspace) {
  for (int attempt = 0; attempt < claimAttempts; ++attempt) {
    ZE_TRY_ASSIGN(auto claimed, tryClaim(workspace));
    if (claimed) return std::move(*claimed);
  }
  return fail("the folder keeps being removed");
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::create(const std::string& workspace, io::ChildWatch& watch,
                                                             OnRequest onRequest) {
  auto claimed = claim(workspace);
  if (!claimed) {
    if (claimed.error().message().starts_with("Another localrun")) return fail(claimed.error());
    return fail(Error::wrap(claimed.error(), "Cannot control this workspace ({}); this one runs without control"));
  }
  std::string socketName(controlSocketName);
  // Whoever held the lock before us is gone: its socket answers nobody.
  (void)::unlinkat(claimed->Folder.get(), socketName.c_str(), 0);
  std::unique_ptr<ControlServer> server(new ControlServer(
      workspace, watch, std::move(onRequest), std::move(claimed->Folder), std::move(claimed->Lock), os::UniqueFd()));
  if (auto listening = server->listen(); !listening)
    return fail(Error::wrap(listening.error(), "Cannot control this workspace ({}); this one runs without control"));
  return server;
}

ControlServer::ControlServer(std::string workspace, io::ChildWatch& watch, OnRequest onRequest, os::UniqueFd folder,
                             os::UniqueFd lock, os::UniqueFd listener)
    : workspace_(std::move(workspace)),
      watch_(watch),
      onRequest_(std::move(onRequest)),
      folder_(std::move(folder)),
      lock_(std::move(lock)),
      listener_(std::move(listener)) {}

Status ControlServer::listen() {
  ZE_TRY_ASSIGN(listener_, os::listenUnix(folder_.get(), controlSocketName, listenBacklog));
  return watch_.watchDescriptor(listener_.get(), EPOLLIN, [this](std::uint32_t) { acceptClients(); });
}

ControlServer::~ControlServer() { close(); }

void ControlServer::close(os::Offload* removal) {
  for (auto& [id, client] : clients_) watch_.unwatchDescriptor(client.Fd.get());
  clients_.clear();
  bool listened = static_cast<bool>(listener_);
  if (listened) {
    watch_.unwatchDescriptor(listener_.get());
    listener_.reset();
  }
  if (!folder_) return;
  auto left = std::make_shared<LeftFolder>(
      LeftFolder{os::joinPath(workspace_, runtimeFolderName), std::move(folder_), std::move(lock_), listened});
  if (removal)
    removal->run([left] { left->remove(); });
  else
    left->remove();
}

void ControlServer::refuse(os::UniqueFd fd, std::string_view why) {
  std::string line = encodeErrorAnswer(why);
  (void)!::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ControlServer::acceptClients() {
  for (int round = 0; round < acceptsPerRound; ++round) {
    auto accepted = os::acceptUnix(listener_.get());
    if (!accepted || !*accepted) return;
    os::UniqueFd fd = std::move(*accepted);
    auto peer = os::peerCredentials(fd.get());
    if (!peer || peer->UID != ::geteuid()) {
      refuse(std::move(fd), "refused: the connection comes from another user");
      continue;
    }
    if (clients_.size() >= maxClients) {
      refuse(std::move(fd), fmt::format("refused: {} clients are connected already", maxClients));
      continue;
    }
    ClientId id = nextClient_++;
    int raw = fd.get();
    Client client;
    client.Fd = std::move(fd);
    client.LastActivity = Clock::now();
    client.Watched = EPOLLIN | EPOLLRDHUP;
    if (!watch_.watchDescriptor(raw, client.Watched, [this, id](std::uint32_t events) { onReadable(id, events); }))
      continue;
    clients_.emplace(id, std::move(client));
  }
}

void ControlServer::onReadable(ClientId id, std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) flush(id);
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    drop(id);
    return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) readFrom(found->second);
  serveLines(id);
}

void ControlServer::readFrom(Client& client) {
  char chunk[readChunk];
  // What one request may take, and no more: the rest waits in the socket.
  while (client.Received.size() < maxRequestSize) {
    ssize_t n = ::recv(client.Fd.get(), chunk, std::min(sizeof chunk, maxRequestSize - client.Received.size()), 0);
    if (n > 0) {
      client.Received.append(chunk, static_cast<size_t>(n));
      client.LastActivity = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The end of its requests (or a failed read): what was sent is still served.
    client.InputEnded = true;
    return;
  }
}

bool ControlServer::finished(const Client& client) {
  return client.Unsent.empty() && (client.CloseWhenSent || (client.InputEnded && !client.Awaiting &&
                                                            client.Received.find('\n') == std::string::npos));
}

// Serves the complete lines received, one request at a time. Answers given
// meanwhile come back here through answer() only when given later.
void ControlServer::serveLines(ClientId id) {
  if (serving_ == id) return;
  serving_ = id;
  for (;;) {
    auto found = clients_.find(id);
    if (found == clients_.end()) break;
    Client& client = found->second;
    if (client.Awaiting || client.CloseWhenSent) {
      updateWatch(client);
      break;
    }
    size_t newline = client.Received.find('\n');
    if (newline == std::string::npos) {
      if (client.Received.size() >= maxRequestSize || (client.InputEnded && !client.Received.empty())) {
        client.Received.clear();
        client.InputEnded = client.CloseWhenSent = true;
        answer(id, encodeErrorAnswer(fmt::format("a request is one line of at most {} bytes, ending with a newline",
                                                 maxRequestSize)));
      } else if (finished(client)) {
        drop(id);
      } else {
        updateWatch(client);
      }
      break;
    }
    std::string line = client.Received.substr(0, newline);
    client.Received.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    client.Awaiting = true;
    auto request = parseControlRequest(line);
    if (request)
      onRequest_(id, *request);
    else
      answer(id, encodeErrorAnswer(request.error().message()));
  }
  serving_.reset();
}

void ControlServer::answer(ClientId id, const std::string& line) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  client.Awaiting = false;
  client.LastActivity = Clock::now();
  if (client.Unsent.size() + line.size() > maxUnsentAnswer) {
    drop(id);
    return;
  }
  client.Unsent += line;
  flush(id);
  // Requests that waited behind this one; within serveLines, its loop goes on.
  serveLines(id);
}

void ControlServer::flush(ClientId id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  while (!client.Unsent.empty()) {
    ssize_t n = ::send(client.Fd.get(), client.Unsent.data(), client.Unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client.Unsent.erase(0, static_cast<size_t>(n));
      client.LastActivity = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    drop(id);
    return;
  }
  if (client.CloseWhenSent && client.Unsent.empty()) {
    drop(id);
    return;
  }
  updateWatch(client);
}

// Input is read only while a request may be taken: a client that sends
// while it awaits an answer, or past the limit, fills its own socket.
void ControlServer::updateWatch(Client& client) {
  bool reading = !client.InputEnded && !client.Awaiting && client.Received.size() < maxRequestSize;
  std::uint32_t wanted = reading ? EPOLLIN | EPOLLRDHUP : 0;
  if (!client.Unsent.empty()) wanted |= EPOLLOUT;
  if (wanted == client.Watched) return;
  client.Watched = wanted;
  (void)watch_.changeDescriptor(client.Fd.get(), wanted);
}

void ControlServer::drop(ClientId id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  watch_.unwatchDescriptor(found->second.Fd.get());
  clients_.erase(found);
}

std::optional<ControlServer::Clock::time_point> ControlServer::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [id, client] : clients_) {
    if (client.Awaiting) continue;
    auto due = client.LastActivity + idleLimit;
    if (!next || due < *next) next = due;
  }
  return next;
}

void ControlServer::dropIdle(Clock::time_point now) {
  std::vector<ClientId> idle;
  for (const auto& [id, client] : clients_)
    if (!client.Awaiting && now >= client.LastActivity + idleLimit) idle.push_back(id);
  for (ClientId id : idle) drop(id);
}

}  // namespace ze::supervisor
