#include "client_queues.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace paneweld {

namespace {

// TCP_ESTABLISHED in the kernel's state numbering, which Unix sockets share.
constexpr uint32_t kEstablished = 1;

struct UnixSocket {
  uint32_t inode = 0;
  uint32_t peer = 0;
  std::string name;
  uint32_t queued = 0;    // what it sent and its peer has not read, with the bookkeeping
  uint32_t capacity = 0;  // its send buffer
};

// A path name as the kernel keeps it, with or without its terminating NUL; an abstract
// name starts with a NUL and is taken whole.
std::string socket_name(const char* bytes, size_t size) {
  std::string name(bytes, size);
  if (!name.empty() && name[0] != '\0') name.resize(std::strlen(name.c_str()));
  return name;
}

void read_attributes(const unix_diag_msg* msg, size_t length, UnixSocket& out) {
  size_t offset = NLMSG_ALIGN(sizeof *msg);
  const auto* base = reinterpret_cast<const char*>(msg);
  while (offset + sizeof(nlattr) <= length) {
    const auto* attr = reinterpret_cast<const nlattr*>(base + offset);
    if (attr->nla_len < sizeof(nlattr) || offset + attr->nla_len > length) break;
    const char* data = base + offset + NLA_HDRLEN;
    const size_t size = attr->nla_len - NLA_HDRLEN;
    switch (attr->nla_type) {
      case UNIX_DIAG_NAME:
        out.name = socket_name(data, size);
        break;
      case UNIX_DIAG_PEER:
        if (size >= sizeof(uint32_t)) std::memcpy(&out.peer, data, sizeof(uint32_t));
        break;
      case UNIX_DIAG_MEMINFO:
        if (size >= SK_MEMINFO_SNDBUF * sizeof(uint32_t) + sizeof(uint32_t)) {
          std::memcpy(&out.queued, data + SK_MEMINFO_WMEM_ALLOC * sizeof(uint32_t),
                      sizeof(uint32_t));
          std::memcpy(&out.capacity, data + SK_MEMINFO_SNDBUF * sizeof(uint32_t), sizeof(uint32_t));
        }
        break;
      default:
        break;
    }
    offset += NLA_ALIGN(attr->nla_len);
  }
}

// Asks the kernel over `nl` for every connected Unix stream socket in view, with its name,
// peer and send queue.
bool dump_connected_sockets(int nl, const std::function<void(const UnixSocket&)>& visit) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = 1u << kEstablished;
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_MEMINFO;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return false;

  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    ssize_t n = recv(nl, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        continue;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      UnixSocket s;
      s.inode = msg->udiag_ino;
      read_attributes(msg, h->nlmsg_len - NLMSG_HDRLEN, s);
      visit(s);
    }
  }
}

// Whether `fill`, of a socket with a capacity, is fuller than `fullest`, which may be none.
bool fuller(const QueueFill& fill, const QueueFill& fullest) {
  return fullest.capacity == 0 || static_cast<double>(fill.queued) / fill.capacity >
                                      static_cast<double>(fullest.queued) / fullest.capacity;
}

bool each_connected_socket(const std::function<void(const UnixSocket&)>& visit) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  bool listed = dump_connected_sockets(nl, visit);
  close(nl);
  return listed;
}

}  // namespace

std::optional<ClientQueues> ClientQueues::watch(int connection_fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path))
    return std::nullopt;
  std::string name = socket_name(peer.sun_path, length - offsetof(sockaddr_un, sun_path));
  if (name.empty()) return std::nullopt;
  struct stat own {};
  if (fstat(connection_fd, &own) != 0) return std::nullopt;

  ClientQueues queues(name, 0);
  bool found_compositor = false;
  bool listed = each_connected_socket([&](const UnixSocket& s) {
    if (s.peer == own.st_ino) {
      queues.own_peer_ = s.inode;
      found_compositor = s.name == name;
    } else if (s.name == name) {
      queues.start_[s.inode] = QueueFill{s.queued, s.capacity};
    }
  });
  if (!listed || !found_compositor) return std::nullopt;
  return queues;
}

std::optional<QueueFill> ClientQueues::fullest(double limit) const {
  QueueFill fullest;
  bool listed = each_connected_socket([&](const UnixSocket& s) {
    if (s.name != name_ || s.inode == own_peer_ || s.capacity == 0) return;
    auto start = start_.find(s.inode);
    if (start != start_.end() && start->second.queued > limit * start->second.capacity &&
        s.queued <= start->second.queued)
      return;
    const QueueFill fill{s.queued, s.capacity};
    if (fuller(fill, fullest)) fullest = fill;
  });
  if (!listed) return std::nullopt;
  return fullest;
}

QueueFill ClientQueues::fullest_at_start(double limit) const {
  QueueFill fullest;
  for (const auto& [inode, fill] : start_) {
    if (fill.capacity == 0 || fill.queued > limit * fill.capacity) continue;
    if (fuller(fill, fullest)) fullest = fill;
  }
  return fullest;
}

}  // namespace paneweld
