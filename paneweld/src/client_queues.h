// How much the compositor has written towards its other clients that they have not read
// yet, as the kernel's socket diagnostics tell it.
//
// The compositor keeps only a small buffer of its own per client and drops a client whose
// socket stays full. Input that it passes on faster than the client reads fills that
// socket, so whoever sends much input waits while a queue runs high.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace paneweld {

// Bytes waiting in one socket towards a client, and what the socket holds at most; both
// count the kernel's bookkeeping with the data.
struct QueueFill {
  uint64_t queued = 0;
  uint64_t capacity = 0;
};

class ClientQueues {
 public:
  // Watches the compositor at the far end of `connection_fd`. Nothing when the kernel does
  // not tell: no socket diagnostics, a compositor socket without a name (an inherited
  // connection), or a compositor outside this process's view.
  static std::optional<ClientQueues> watch(int connection_fd);

  // The fullest of the compositor's queues towards its other clients, relative to
  // `limit` (a share of capacity). A queue already past the limit when the watch began
  // belongs to a client that reads nothing: it counts only once it grows, which it does
  // when that client gets input. Nothing when the diagnostics fail.
  std::optional<QueueFill> fullest(double limit) const;

  // What `fullest` would have told when the watch began, from the look the watch took.
  QueueFill fullest_at_start(double limit) const;

 private:
  ClientQueues(std::string name, uint32_t own_peer) : name_(std::move(name)), own_peer_(own_peer) {}

  std::string name_;   // the compositor's socket name, which its accepted sockets share
  uint32_t own_peer_;  // the compositor's end of our own connection
  std::unordered_map<uint32_t, QueueFill> start_;  // each socket when the watch began
};

}  // namespace paneweld
