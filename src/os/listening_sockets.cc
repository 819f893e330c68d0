/*
 * Reads port and inode pairs out of the kernel's TCP tables and matches the inodes against the
 * descriptor links of processes under /proc. The inode joins the two halves: the list from
 * listeningSockets, narrowed by inodesOnPort, is what holdsSocket and socketHolder take. Nothing
 * is kept between calls, so a socket or process may be gone by the next step. Whatever cannot be
 * opened or parsed is skipped, not reported as an error.
 */
#include "os/listening_sockets.h"

#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace ze::os {

namespace {

constexpr std::array<const char*, 2> tables = {"/proc/net/tcp", "/proc/net/tcp6"};
// A table line is some 150 bytes: 16 MiB is a hundred thousand sockets.
constexpr size_t maxTableBytes = 16 << 20;
constexpr size_t maxLineBytes = 4096;
// The descriptors of one process, and the processes, that are looked at.
constexpr size_t maxDescriptors = 1 << 16;
constexpr size_t maxProcesses = 1 << 17;
constexpr std::string_view listenState = "0A";  // TCP_LISTEN, in the tables' hex
constexpr std::string_view socketLink = "socket:[";

using Folder = std::unique_ptr<DIR, int (*)(DIR*)>;

Folder openFolder(const std::string& path) { return {::opendir(path.c_str()), ::closedir}; }

// The whole text must be consumed: "12a", an empty text and a value too large for Number all give
// nullopt.
template <typename Number>
std::optional<Number> number(std::string_view text, int base = 10) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Field `index` of a table line, counted from 0 at "sl".
std::optional<std::string_view> field(std::string_view line, int index) {
  constexpr std::string_view blanks = " \t";
  // A run of blanks counts as one separator, so the padding in front of "sl" does not shift the
  // index.
  size_t at = line.find_first_not_of(blanks);
  for (int i = 0; at != std::string_view::npos; ++i) {
    size_t end = std::min(line.find_first_of(blanks, at), line.size());
    if (i == index) return line.substr(at, end - at);
    at = line.find_first_not_of(blanks, end);
  }
  return std::nullopt;
}

// For a line starting "0: 0100007F:1F90 00000000:0000 0A", field 1 gives port 0x1F90, which is
// 8080, and field 3 marks it as listening. The heading drops out because its field 3 is "st".
std::optional<ListeningSocket> parseLine(std::string_view line) {
  auto local = field(line, 1);
  auto state = field(line, 3);
  auto inodeText = field(line, 9);
  if (!local || !state || !inodeText || *state != listenState) return std::nullopt;
  size_t colon = local->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = number<int>(local->substr(colon + 1), 16);
  auto inode = number<ino_t>(*inodeText);
  if (!port || !inode || *inode == 0) return std::nullopt;
  return ListeningSocket{*port, *inode};
}

// Calls `line` with each line of `path`, up to maxTableBytes; a line longer
// than maxLineBytes is passed over.
template <typename Consumer>
void forEachLine(const char* path, Consumer&& line) {
  // Lines may be split between two reads: `pending` carries the unfinished start over to the next
  // chunk. A last piece without a newline is never handed on, so a table cut off at the cap cannot
  // yield a shortened inode.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::array<char, 1 << 16> buffer{};
  std::string pending;
  bool overlong = false;
  size_t total = 0;
  while (total < maxTableBytes) {
    ssize_t n = ::read(fd.get(), buffer.data(), std::min(buffer.size(), maxTableBytes - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    for (size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
      if (!overlong) {
        pending.append(chunk.substr(0, end));
        // The view points into `pending`, which is cleared next, so the consumer must not keep it.
        line(std::string_view(pending));
      }
      pending.clear();
      overlong = false;
    }
    // Once set, this holds until the next newline, so the rest of such a line is dropped without
    // being stored.
    overlong = overlong || pending.size() + chunk.size() > maxLineBytes;
    if (!overlong) pending.append(chunk);
  }
}

// The inode of a descriptor's link text "socket:[12345]".
std::optional<ino_t> socketInode(std::string_view link) {
  if (!link.starts_with(socketLink) || !link.ends_with(']')) return std::nullopt;
  // "socket:[12345]" has 14 characters; less the 8 of the prefix and the closing bracket, 5 digits
  // remain.
  return number<ino_t>(link.substr(socketLink.size(), link.size() - socketLink.size() - 1));
}

}  // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view table) {
  std::vector<ListeningSocket> sockets;
  while (!table.empty()) {
    size_t end = std::min(table.find('\n'), table.size());
    if (auto socket = parseLine(table.substr(0, end))) sockets.push_back(*socket);
    // The clamp covers a last line without a newline, where `end` is already the size and end + 1
    // would pass it.
    table.remove_prefix(std::min(end + 1, table.size()));
  }
  return sockets;
}

std::vector<ListeningSocket> listeningSockets() {
  std::vector<ListeningSocket> sockets;
  for (const char* table : tables)
    forEachLine(table, [&](std::string_view line) {
      if (auto socket = parseLine(line)) sockets.push_back(*socket);
    });
  return sockets;
}

// Several sockets can share a port, one over IPv4 and one over IPv6 for instance, hence a list.
std::vector<ino_t> inodesOnPort(const std::vector<ListeningSocket>& sockets, int port) {
  std::vector<ino_t> inodes;
  for (const auto& socket : sockets)
    if (socket.Port == port) inodes.push_back(socket.Inode);
  return inodes;
}

bool holdsSocket(pid_t pid, const std::vector<ino_t>& inodes) {
  if (inodes.empty()) return false;
  Folder descriptors = openFolder(fmt::format("/proc/{}/fd", pid));
  if (!descriptors) return false;
  size_t looked = 0;
  while (dirent* entry = ::readdir(descriptors.get())) {
    if (entry->d_name[0] == '.') continue;
    if (++looked > maxDescriptors) return false;
    // readlinkat adds no terminating zero, so the length comes from `n`. A socket link fits
    // easily; a longer target is cut short, which does no harm as it is no socket.
    std::array<char, 64> link{};
    ssize_t n = ::readlinkat(::dirfd(descriptors.get()), entry->d_name, link.data(), link.size());
    // The descriptor may have been closed since readdir named it; the others still count.
    if (n <= 0) continue;
    auto inode = socketInode(std::string_view(link.data(), static_cast<size_t>(n)));
    if (inode && std::find(inodes.begin(), inodes.end(), *inode) != inodes.end()) return true;
  }
  return false;
}

std::optional<pid_t> socketHolder(const std::vector<ino_t>& inodes) {
  if (inodes.empty()) return std::nullopt;
  Folder proc = openFolder("/proc");
  if (!proc) return std::nullopt;
  size_t looked = 0;
  while (dirent* entry = ::readdir(proc.get())) {
    // Entries of /proc that are not processes, such as "self" or "net", fail to parse as a number.
    auto pid = number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (++looked > maxProcesses) break;
    // A socket may be shared, after a fork for example; the first holder in readdir's order is
    // returned.
    if (holdsSocket(*pid, inodes)) return pid;
  }
  return std::nullopt;
}

std::string processName(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::array<char, 64> buffer{};
  ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) return {};
  std::string name(buffer.data(), static_cast<size_t>(n));
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

}  // namespace ze::os
