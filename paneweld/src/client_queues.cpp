#include "client_queues.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace paneweld {

namespace {

// TCP_ESTABLISHED in the kernel's state numbering, which Unix sockets share.
constexpr uint32_t kEstablished = 1;
constexpr uint32_t kAllStates = ~0u;

struct UnixSocket {
  uint32_t inode = 0;
  std::array<uint32_t, 2> cookie{};
  uint8_t state = 0;
  uint32_t peer = 0;
  std::string name;
  uint32_t queued = 0;    // what it sent and its peer has not read, with the bookkeeping
  uint32_t capacity = 0;  // its send buffer
};

// A netlink socket for the kernel's socket diagnostics, closed when it goes.
class DiagSocket {
 public:
  DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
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

// Sends one request: a dump of every Unix socket in the given states when `inode` is 0,
// else a question about that one socket.
bool ask(const DiagSocket& nl, uint32_t states, uint32_t show, uint32_t inode = 0,
         std::array<uint32_t, 2> cookie = {}) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (inode == 0 ? NLM_F_DUMP : 0);
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = states;
  message.request.udiag_show = show;
  message.request.udiag_ino = inode;
  std::memcpy(message.request.udiag_cookie, cookie.data(), sizeof message.request.udiag_cookie);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return sendto(nl.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(sizeof message);
}

// Reads the kernel's answers to `ask`, visiting each socket, until the last one. False
// when the kernel reports an error, a socket that is gone among them.
bool receive(const DiagSocket& nl, const std::function<void(const UnixSocket&)>& visit) {
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    ssize_t n = recv(nl.fd(), buffer, sizeof buffer, 0);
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
      s.state = msg->udiag_state;
      std::memcpy(s.cookie.data(), msg->udiag_cookie, sizeof msg->udiag_cookie);
      read_attributes(msg, h->nlmsg_len - NLMSG_HDRLEN, s);
      visit(s);
      // The answer about one socket is one message, without an end marker.
      if (!(h->nlmsg_flags & NLM_F_MULTI)) return true;
    }
  }
}

std::optional<UnixSocket> one_socket(uint32_t inode, std::array<uint32_t, 2> cookie,
                                     uint32_t show) {
  DiagSocket nl;
  std::optional<UnixSocket> found;
  if (nl.fd() < 0 || !ask(nl, kAllStates, show, inode, cookie) ||
      !receive(nl, [&](const UnixSocket& s) { found = s; }))
    return std::nullopt;
  return found;
}

// The inode of a "socket:[N]" link, or 0.
uint32_t socket_inode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  uint32_t inode = 0;
  const char* first = link.data() + kPrefix.size();
  const char* last = link.data() + link.size() - 1;
  auto [end, error] = std::from_chars(first, last, inode);
  return error == std::errc{} && end == last ? inode : 0;
}

// The inode of every socket among the open files that `dir` of /proc lists, with the name
// of one descriptor of it there. Nothing unless every one of them could be read: the
// directory may open where its links may not be followed (another user namespace, no
// right to trace the process), and a socket skipped would be a client out of view.
std::optional<std::unordered_map<uint32_t, std::string>> sockets_of(const std::string& dir) {
  DIR* fds = opendir(dir.c_str());
  if (!fds) return std::nullopt;
  std::unordered_map<uint32_t, std::string> inodes;
  char link[64];
  bool all_read = true;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(fds);
    if (!entry) {
      all_read = errno == 0;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(fds), entry->d_name, link, sizeof link);
    if (n < 0) {
      if (errno == ENOENT) continue;  // closed meanwhile
      all_read = false;
      break;
    }
    // A longer link names a file, not a socket.
    if (n == 0 || static_cast<size_t>(n) >= sizeof link) continue;
    if (uint32_t inode = socket_inode({link, static_cast<size_t>(n)}))
      inodes.try_emplace(inode, entry->d_name);
  }
  closedir(fds);
  if (!all_read) return std::nullopt;
  return inodes;
}

// Whether `name` is the socket of a Wayland display: named by the convention ("wayland-0"),
// or with the lock file that the Wayland server library keeps beside every socket it makes.
bool is_display_socket(const std::string& name) {
  if (name.empty() || name[0] == '\0') return false;  // no path: abstract, or unnamed
  const size_t slash = name.rfind('/');
  const std::string_view base =
      std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
  if (base.starts_with("wayland-")) return true;
  struct stat lock {};
  return stat((name + ".lock").c_str(), &lock) == 0;
}

// Whether the descriptor at `path` is a Unix stream socket, the only kind a Wayland client
// connects through. The kernel names a socket's protocol to whoever may read its link.
bool is_unix_stream(const std::string& path) {
  char protocol[32];
  ssize_t n = getxattr(path.c_str(), "system.sockprotoname", protocol, sizeof protocol - 1);
  // Where the kernel does not tell, it may be one.
  if (n < 0) return true;
  protocol[n] = '\0';
  return std::strcmp(protocol, "UNIX-STREAM") == 0;
}

}  // namespace

std::optional<ClientQueues> ClientQueues::watch(int connection_fd) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (getpeername(connection_fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      length <= offsetof(sockaddr_un, sun_path))
    return std::nullopt;
  // A socket pair has no name, and the kernel names the process that made the pair, which
  // may have handed this end to the compositor and kept a copy.
  if (socket_name(peer.sun_path, length - offsetof(sockaddr_un, sun_path)).empty())
    return std::nullopt;
  ucred credentials{};
  socklen_t credentials_size = sizeof credentials;
  if (getsockopt(connection_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentials_size) != 0 ||
      credentials.pid <= 0)
    return std::nullopt;
  struct stat own {};
  if (fstat(connection_fd, &own) != 0) return std::nullopt;
  auto ours = one_socket(static_cast<uint32_t>(own.st_ino), {~0u, ~0u}, UDIAG_SHOW_PEER);
  if (!ours || ours->peer == 0) return std::nullopt;
  return ClientQueues(credentials.pid, ours->peer);
}

std::optional<std::vector<ClientQueue>> ClientQueues::look() {
  if (relays_) return std::nullopt;
  // The compositor's open files, as /proc lists them. Our own connection must end among
  // them: the process that made the listening socket, or one that /proc names by the
  // same number in another PID namespace, is not the compositor.
  const std::string dir = "/proc/" + std::to_string(compositor_) + "/fd";
  auto sockets = sockets_of(dir);
  if (!sockets || !sockets->contains(own_peer_)) return std::nullopt;
  std::erase_if(known_, [&](const auto& entry) { return !sockets->contains(entry.first); });
  std::unordered_set<uint32_t> unknown;
  for (const auto& [inode, fd] : *sockets) {
    if (known_.contains(inode)) continue;
    if (is_unix_stream(dir + "/" + fd))
      unknown.insert(inode);
    else
      known_.emplace(inode, Kind::Other);
  }

  // Sockets met for the first time need their state, name and peer, which cost the kernel
  // as much as the rest; later looks ask only about connected sockets and their queues.
  DiagSocket nl;
  const uint32_t states = unknown.empty() ? 1u << kEstablished : kAllStates;
  const uint32_t show =
      UDIAG_SHOW_MEMINFO | (unknown.empty() ? 0 : UDIAG_SHOW_NAME | UDIAG_SHOW_PEER);
  std::vector<ClientQueue> queues;
  // The far ends of connections that the compositor made itself, to another process.
  std::vector<uint32_t> outgoing;
  auto visit = [&](const UnixSocket& s) {
    auto known = known_.find(s.inode);
    Kind kind;
    if (known != known_.end()) {
      kind = known->second;
    } else if (unknown.erase(s.inode)) {
      // Whatever listening socket it came through, any connection may be a client's: only
      // a queue that our input makes grow holds a run back.
      const bool client = s.state == kEstablished && s.inode != own_peer_;
      kind = client ? Kind::Client : Kind::Other;
      known_.emplace(s.inode, kind);
      if (client && s.name.empty() && s.peer != 0 && !sockets->contains(s.peer))
        outgoing.push_back(s.peer);
    } else {
      return;  // not the compositor's
    }
    if (kind == Kind::Client && s.capacity > 0)
      queues.push_back({s.inode, s.cookie, QueueFill{s.queued, s.capacity}});
  };
  if (nl.fd() < 0 || !ask(nl, states, show) || !receive(nl, visit)) return std::nullopt;

  // A process that is itself a client of a Wayland display passes our input on: a proxy,
  // whose clients are the other compositor's and out of view, or a nested compositor.
  for (uint32_t peer : outgoing) {
    auto far_end = one_socket(peer, {~0u, ~0u}, UDIAG_SHOW_NAME);
    if (far_end && is_display_socket(far_end->name)) {
      relays_ = true;
      return std::nullopt;
    }
  }

  // A Unix socket of the compositor that the kernel did not show lives in another network
  // namespace: a client's connection from a namespace of its own, whose queue is out of our
  // view. Unless the compositor closed it meanwhile.
  if (unknown.empty()) return queues;
  auto still_open = sockets_of(dir);
  if (!still_open) return std::nullopt;
  std::erase_if(unknown, [&](uint32_t inode) { return !still_open->contains(inode); });
  for (uint32_t inode : unknown) {
    known_.emplace(inode, Kind::OutOfView);
    complete_ = false;
  }
  return queues;
}

std::optional<QueueFill> ClientQueues::fill_of(const ClientQueue& queue) const {
  auto s = one_socket(queue.inode, queue.cookie, UDIAG_SHOW_MEMINFO);
  if (!s || s->capacity == 0) return std::nullopt;
  return QueueFill{s->queued, s->capacity};
}

}  // namespace paneweld
