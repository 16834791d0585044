// Waits on the compositor connection, against a far end that is no compositor: a socket
// that fills up, a peer that stops reading or answering, a peer that is gone. And the
// view of how full the compositor's sockets towards its other clients are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wayland-client.h>

#include "client_queues.h"
#include "socket_peer.h"
#include "wayland.h"

namespace paneweld {
namespace {

// Queues one request of 12 bytes.
void queue_request(WaylandSession& session) {
  wl_callback_destroy(wl_display_sync(session.display()));
}

std::string error_of(const Result<void>& result) {
  return result ? "<no error>" : result.error().join();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(ConnectionWaits, FlushWaitsForRoomWhileThePeerIsSlowAndLosesNothing) {
  SocketPeer peer;
  constexpr size_t kRequests = 60000;  // 720 KB: several times what the socket holds
  // Ours and the registry request the session began with.
  constexpr size_t kBytes = (kRequests + 1) * 12;
  std::atomic<size_t> received = 0;
  std::thread reader([&] {
    // Late and in small bites, so the writer finds the socket full again and again.
    usleep(200 * 1000);
    std::vector<char> buffer(4096);
    while (received < kBytes) {
      ssize_t n = read(peer.fds[1], buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      if (received % (64 * 1024) < 4096) usleep(10 * 1000);
    }
  });
  for (size_t i = 0; i < kRequests; ++i) {
    queue_request(*peer.session);
    if (i % 64 == 63) {
      ASSERT_EQ(error_of(peer.session->flush()), "<no error>");
    }
  }
  EXPECT_EQ(error_of(peer.session->flush()), "<no error>");
  reader.join();
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(wl_display_get_error(peer.session->display()), 0);
}

TEST(ConnectionWaits, APeerThatStopsReadingEndsTheFlushAtTheLimitWithoutSpinning) {
  SocketPeer peer({}, 300);
  std::string error;
  double cpu_in_failing_flush = 0;
  for (size_t i = 0; error.empty() && i < 1000000; ++i) {
    queue_request(*peer.session);
    if (i % 64 != 63) continue;
    const double before = cpu_seconds();
    auto flushed = peer.session->flush();
    if (!flushed) {
      cpu_in_failing_flush = cpu_seconds() - before;
      error = flushed.error().join();
    }
  }
  EXPECT_EQ(error, "the compositor stopped reading requests (none taken for 300 ms)");
  // Waiting means sleeping in poll, not trying again and again.
  EXPECT_LT(cpu_in_failing_flush, 0.15);
}

TEST(ConnectionWaits, APeerThatNeverAnswersEndsTheRoundtripAtTheLimit) {
  SocketPeer peer({}, 300);
  EXPECT_EQ(error_of(peer.session->roundtrip(peer.session->new_queue())),
            "the compositor did not answer within 300 ms");
}

TEST(ConnectionWaits, APeerThatIsGoneFailsFlushAndRoundtripAtOnce) {
  SocketPeer peer;
  peer.hang_up();
  const std::string broken =
      "Backend error: Io error: Broken pipe (os error 32): Io error: Broken pipe (os error 32)";
  queue_request(*peer.session);
  EXPECT_EQ(error_of(peer.session->flush()), broken);
  EXPECT_EQ(error_of(peer.session->roundtrip(peer.session->new_queue())), broken);
}

TEST(ConnectionWaits, ABufferTheLibraryCouldNotWriteFailsInsteadOfSpinning) {
  // Fill the socket, then queue past the library's own 4 KiB buffer without flushing: the
  // library writes by itself, meets the full socket and marks the connection broken.
  SocketPeer peer;
  fcntl(peer.fds[0], F_SETFL, O_NONBLOCK);
  std::vector<char> filler(65536, 0);
  while (write(peer.fds[0], filler.data(), filler.size()) > 0) {
  }
  for (int i = 0; i < 1000; ++i) queue_request(*peer.session);
  ASSERT_EQ(wl_display_get_error(peer.session->display()), EAGAIN);
  const std::string broken =
      "Backend error: Io error: Resource temporarily unavailable (os error 11): "
      "Io error: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(error_of(peer.session->flush()), broken);
  EXPECT_EQ(error_of(peer.session->roundtrip(peer.session->new_queue())), broken);
}

// ---- The compositor's queues towards its clients ----

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

int listening_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  return fd;
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = address_of(path);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A directory of its own for the sockets of one test.
std::filesystem::path socket_dir() {
  static int made = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("paneweld-queues-" + std::to_string(getpid()) + "-" + std::to_string(++made));
  std::filesystem::create_directories(dir);
  return dir;
}

// A listening socket with accepted connections, standing in for a compositor.
struct Listener {
  explicit Listener(const std::string& name = "wayland-test") : dir(socket_dir()) {
    path = (dir / name).string();
    fd = listening_socket(path);
  }
  ~Listener() {
    for (int f : open_fds) close(f);
    close(fd);
    std::filesystem::remove_all(dir);
  }
  // A client connection: returns {client end, server end}; the server end never blocks.
  std::pair<int, int> connect_client() {
    int client = connect_to(path);
    int server = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    open_fds.push_back(client);
    open_fds.push_back(server);
    return {client, server};
  }
  std::filesystem::path dir;
  std::string path;
  int fd = -1;
  std::vector<int> open_fds;
};

size_t send_bytes(int fd, size_t count) {
  std::vector<char> data(count, 'x');
  ssize_t n = write(fd, data.data(), data.size());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void drain(int fd) {
  std::vector<char> buffer(65536);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
}

uint32_t inode_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return static_cast<uint32_t>(st.st_ino);
}

// The queue a look shows for the socket `fd`, if it shows one.
std::optional<ClientQueue> queue_of(const std::vector<ClientQueue>& queues, int fd) {
  for (const ClientQueue& q : queues) {
    if (q.inode == inode_of(fd)) return q;
  }
  return std::nullopt;
}

// Here this test process is the compositor: the listener and its accepted sockets are ours.
TEST(ClientQueues, ShowWhatEachOtherClientHasNotRead) {
  Listener compositor;
  auto [own, own_server] = compositor.connect_client();
  auto [other, other_server] = compositor.connect_client();
  auto queues = ClientQueues::watch(own);
  ASSERT_TRUE(queues);

  // What the compositor sends us does not count; what it sends the other client does.
  send_bytes(own_server, 50000);
  ASSERT_EQ(send_bytes(other_server, 30000), 30000u);
  auto looked = queues->look();
  ASSERT_TRUE(looked);
  EXPECT_FALSE(queue_of(*looked, own_server));
  auto other_queue = queue_of(*looked, other_server);
  ASSERT_TRUE(other_queue);
  EXPECT_GE(other_queue->fill.queued, 30000u);
  EXPECT_GT(other_queue->fill.capacity, other_queue->fill.queued);
  EXPECT_TRUE(queues->complete());

  // One socket asked alone tells the same, and follows it as the client reads.
  auto alone = queues->fill_of(*other_queue);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->queued, other_queue->fill.queued);
  drain(other);
  EXPECT_EQ(queues->fill_of(*other_queue)->queued, 0u);
  EXPECT_EQ(queue_of(*queues->look(), other_server)->fill.queued, 0u);
  // A socket that is gone has no queue.
  close(other_server);
  compositor.open_fds.erase(
      std::find(compositor.open_fds.begin(), compositor.open_fds.end(), other_server));
  EXPECT_FALSE(queues->fill_of(*other_queue));
}

TEST(ClientQueues, SocketsOfOtherKindsKeepTheViewComplete) {
  Listener compositor;
  auto [own, own_server] = compositor.connect_client();
  int netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tcp = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto queues = ClientQueues::watch(own);
  ASSERT_TRUE(queues);
  ASSERT_TRUE(queues->look());
  EXPECT_TRUE(queues->complete());
  for (int fd : {netlink, udp, tcp}) close(fd);
  (void)own_server;
}

// A client in a network namespace of its own: the compositor's end of its connection lives
// there, where no look of ours reaches.
TEST(ClientQueues, AClientFromAnotherNetworkNamespaceIsOutOfView) {
  Listener compositor;
  auto [own, own_server] = compositor.connect_client();
  auto queues = ClientQueues::watch(own);
  ASSERT_TRUE(queues);
  ASSERT_TRUE(queues->look());
  ASSERT_TRUE(queues->complete());

  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    compositor.path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int accepted = accept4(compositor.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  compositor.open_fds.push_back(accepted);

  auto looked = queues->look();
  ASSERT_TRUE(looked);
  EXPECT_FALSE(queue_of(*looked, accepted));
  EXPECT_FALSE(queues->complete());
  (void)own_server;
}

// A process of its own that makes a listening socket at `path` and stays until the test
// ends. It either hands the socket over, as a supervisor that starts a compositor with its
// socket does, or accepts one connection on it itself, as a compositor does.
class OtherProcess {
 public:
  enum Role { HandsOver, Accepts };

  OtherProcess(const std::string& path, Role role) {
    int channel[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel);
    pid_ = fork();
    if (pid_ == 0) {
      close(channel[0]);
      int listener = listening_socket(path);
      if (role == HandsOver) {
        send_descriptor(channel[1], listener);
      } else {
        char ready = 'r';
        write(channel[1], &ready, 1);
        int accepted = accept(listener, nullptr, nullptr);
        write(channel[1], &ready, 1);
        (void)accepted;
      }
      char c;
      while (read(channel[1], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(channel[1]);
    channel_ = channel[0];
    if (role == HandsOver) {
      listener_ = receive_descriptor(channel_);
    } else {
      char ready;
      read(channel_, &ready, 1);
    }
  }
  ~OtherProcess() {
    close(channel_);
    if (listener_ >= 0) close(listener_);
    waitpid(pid_, nullptr, 0);
  }
  OtherProcess(const OtherProcess&) = delete;

  // The socket handed over.
  int listener() const { return listener_; }
  // Once it has accepted the connection.
  void wait_accepted() const {
    char accepted;
    read(channel_, &accepted, 1);
  }

 private:
  static void send_descriptor(int channel, int fd) {
    char byte = 'f';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    sendmsg(channel, &message, 0);
  }
  static int receive_descriptor(int channel) {
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }

  pid_t pid_ = -1;
  int channel_ = -1;
  int listener_ = -1;
};

// The kernel names the process that called listen() as the far end of every connection
// made there; with a socket made by another process, that is not the compositor.
TEST(ClientQueues, NoViewOfAProcessThatDoesNotHoldOurConnection) {
  auto dir = socket_dir();
  const std::string path = (dir / "wayland-passed").string();
  OtherProcess maker(path, OtherProcess::HandsOver);
  ASSERT_GE(maker.listener(), 0);
  int own = connect_to(path);
  int own_server = accept4(maker.listener(), nullptr, nullptr, SOCK_CLOEXEC);
  auto queues = ClientQueues::watch(own);
  ASSERT_TRUE(queues);
  EXPECT_FALSE(queues->look());
  for (int fd : {own, own_server}) close(fd);
  std::filesystem::remove_all(dir);
}

// A compositor that is a client of a Wayland display itself passes our input on to that
// display's compositor, a proxy or a nested compositor: its own clients are not ours.
TEST(ClientQueues, NoViewOfAClientOfAWaylandDisplay) {
  struct Case {
    const char* name;
    bool lock_file;
    bool in_view;
  };
  for (const Case& c :
       {Case{"wayland-0", false, false}, Case{"display", true, false}, Case{"bus", false, true}}) {
    SCOPED_TRACE(c.name);
    Listener compositor;
    auto [own, own_server] = compositor.connect_client();
    const std::string upstream = (compositor.dir / c.name).string();
    if (c.lock_file)
      close(open((upstream + ".lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    OtherProcess other(upstream, OtherProcess::Accepts);
    int outgoing = connect_to(upstream);
    other.wait_accepted();
    compositor.open_fds.push_back(outgoing);

    auto queues = ClientQueues::watch(own);
    ASSERT_TRUE(queues);
    EXPECT_EQ(queues->look().has_value(), c.in_view);
    if (!c.in_view) {
      EXPECT_FALSE(queues->look()) << "a proxy's view stays out of use";
    }
    (void)own_server;
  }
}

// Whichever listening socket a client came through, its queue is watched.
TEST(ClientQueues, ClientsOfEveryListeningSocketAreWatched) {
  Listener compositor;
  Listener second("second-display");
  auto [own, own_server] = compositor.connect_client();
  auto [other, other_server] = second.connect_client();
  auto queues = ClientQueues::watch(own);
  ASSERT_TRUE(queues);
  ASSERT_EQ(send_bytes(other_server, 20000), 20000u);
  auto looked = queues->look();
  ASSERT_TRUE(looked);
  auto other_queue = queue_of(*looked, other_server);
  ASSERT_TRUE(other_queue);
  EXPECT_GE(other_queue->fill.queued, 20000u);
  EXPECT_TRUE(queues->complete());
  (void)own_server;
  (void)other;
}

TEST(ClientQueues, NotInViewWithoutASocketName) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(ClientQueues::watch(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace paneweld
