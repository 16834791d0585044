// How much the compositor has written towards its other clients that they have not read
// yet, as the kernel's socket diagnostics tell it.
//
// The compositor keeps only a small buffer of its own per client and drops a client whose
// socket stays full. Input that it passes on faster than the client reads fills that
// socket, so whoever sends much input waits while a queue runs high.
//
// The diagnostics show only the sockets of this process's network namespace, and the
// compositor's end of a client's connection lives in that client's namespace. So the
// compositor's own list of open files tells which sockets are its own, and a Unix stream
// socket of it that the diagnostics do not show is a client out of view: the view is then
// not complete.
//
// A view counts only where it is proven: the process watched holds the far end of our own
// connection, every one of its open files could be read, and it is no client of a Wayland
// display itself, as a proxy or a nested compositor is. Otherwise there is none.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace paneweld {

// Bytes waiting in one socket towards a client, and what the socket holds at most; both
// count the kernel's bookkeeping with the data.
struct QueueFill {
  uint64_t queued = 0;
  uint64_t capacity = 0;
};

// One socket of the compositor towards a client. Inode and cookie name it for good.
struct ClientQueue {
  uint32_t inode = 0;
  std::array<uint32_t, 2> cookie{};
  QueueFill fill;
};

class ClientQueues {
 public:
  // Watches the compositor at the far end of `connection_fd`. Nothing when the kernel does
  // not tell: no socket diagnostics, a compositor socket without a name (a socket pair
  // passed in WAYLAND_SOCKET), or no compositor process.
  static std::optional<ClientQueues> watch(int connection_fd);

  // The queues of every client of the compositor in view, our own connection left out.
  // Nothing when the kernel stops telling, the compositor is gone, any of its open files is
  // out of our reach, the process watched does not hold our connection's far end, or it is
  // a client of a Wayland display itself; nothing from then on in the last case.
  std::optional<std::vector<ClientQueue>> look();

  // One queue now, asked of its socket alone, which costs the kernel less than a look.
  // Nothing when the socket is gone or the kernel does not tell.
  std::optional<QueueFill> fill_of(const ClientQueue& queue) const;

  // False from the first look that found a socket of the compositor out of view.
  bool complete() const { return complete_; }

 private:
  enum class Kind { Client, Other, OutOfView };

  ClientQueues(pid_t compositor, uint32_t own_peer)
      : compositor_(compositor), own_peer_(own_peer) {}

  pid_t compositor_;
  uint32_t own_peer_;  // the compositor's end of our own connection
  bool complete_ = true;
  bool relays_ = false;  // it passes our input on to another compositor
  // What each of the compositor's sockets is, once found out: a socket keeps its kind.
  std::unordered_map<uint32_t, Kind> known_;
};

}  // namespace paneweld
