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

// A listening socket with accepted connections, standing in for a compositor.
struct Listener {
  Listener() {
    dir = std::filesystem::temp_directory_path() / ("paneweld-queues-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "wayland-test").string();
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 8);
  }
  ~Listener() {
    for (int f : open_fds) close(f);
    close(fd);
    std::filesystem::remove_all(dir);
  }
  // A client connection: returns {client end, server end}; the server end never blocks.
  std::pair<int, int> connect_client() {
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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

TEST(ClientQueues, NotInViewWithoutASocketName) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_FALSE(ClientQueues::watch(fds[0]));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace paneweld
