// relay_bench: how fast the real tabwick relays, next to the raw copy rate of the same bytes.
//
//   relay_bench TABWICK
//
// (a) Broadcast throughput: "tool_response" frames of 1 KiB and 1 MiB written to the host's
//     standard input, received whole by 1 and by 10 MCP clients.
// (b) Round trip: a client's request to the browser peer (this program, on the host's standard
//     output), whose small tool_response comes back to all clients; p50/p99.
// (c) The physical limit: the same bytes through a plain pipe, a Unix socket, and a pipe
//     forwarded into a Unix socket by one thread (the path the relay takes, without the relay).
// And the host's resident memory when idle.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads and drops exactly `size` bytes in large pieces.
void drain(int fd, size_t size) {
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min(size, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read while draining");
    size -= static_cast<size_t>(n);
  }
}

std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&n), 4);
  return out + body;
}

std::string read_frame(int fd) {
  uint32_t n;
  if (!read_all(fd, reinterpret_cast<char*>(&n), 4)) return {};
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n)) return {};
  return body;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// The host under test, with this program as its browser peer.

class Host {
 public:
  explicit Host(const std::string& binary) {
    user_ = "bench" + std::to_string(::getpid());
    config_ = "/tmp/relay-bench-" + std::to_string(::getpid());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("USER", user_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
      ::unsetenv("QUARNE_LOG_LEVEL");
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    socket_ = "/tmp/quarne-mcp-browser-bridge-" + user_ + "/" + std::to_string(pid_) + ".sock";
    peer_ = std::thread([this] { run_peer(); });
    struct stat st;
    for (int i = 0; ::stat(socket_.c_str(), &st) != 0; ++i) {
      if (i > 5000) die("waiting for the host's socket");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~Host() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    peer_.join();
    ::close(stdout_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::fprintf(stderr, "relay_bench: the host ended with status %d\n", status);
    std::string rm = "rm -rf '" + config_ + "'";
    if (std::system(rm.c_str()) != 0)
      std::fprintf(stderr, "relay_bench: could not remove %s\n", config_.c_str());
  }

  int connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    wait_for(connected_, ++expected_connects_);
    return fd;
  }

  void disconnect(int fd) {
    ::close(fd);
    wait_for(disconnected_, ++expected_disconnects_);
  }

  void send(const std::string& bytes) {
    std::lock_guard lock(stdin_mutex_);
    write_all(stdin_, bytes.data(), bytes.size());
  }

  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
  }

  // The peer answers each tool request with a small tool response at once.
  std::string reply_body = R"({"type":"tool_response","ok":true})";

 private:
  void run_peer() {
    std::string reply = frame(reply_body);
    for (;;) {
      std::string body = read_frame(stdout_);
      if (body.empty()) return;
      if (body.find(R"("type":"tool_request")") != std::string::npos) {
        send(reply);
      } else if (body == R"({"type":"mcp_connected"})") {
        bump(connected_);
      } else if (body == R"({"type":"mcp_disconnected"})") {
        bump(disconnected_);
      }
    }
  }

  void bump(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }

  void wait_for(int& counter, int value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return counter >= value; });
  }

  std::string user_, config_, socket_;
  pid_t pid_;
  int stdin_, stdout_;
  std::mutex stdin_mutex_;
  std::thread peer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connected_ = 0, disconnected_ = 0;
  int expected_connects_ = 0, expected_disconnects_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Measurements

struct Rate {
  double frames_per_s, mb_per_s;
};

// `count` copies of `input` into the host; every client must receive `output_size` bytes each.
Rate broadcast(Host& host, int clients, const std::string& input, size_t output_size, int count) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(host.connect());
  std::string batch;
  int per_batch = std::max(1, static_cast<int>((4 << 20) / input.size()));
  for (int i = 0; i < per_batch; ++i) batch += input;
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int fd : fds)
    readers.emplace_back([fd, output_size, count] { drain(fd, output_size * count); });
  for (int sent = 0; sent < count; sent += per_batch) {
    int n = std::min(per_batch, count - sent);
    host.send(n == per_batch ? batch : batch.substr(0, input.size() * n));
  }
  for (auto& r : readers) r.join();
  double t = seconds_since(start);
  for (int fd : fds) host.disconnect(fd);
  return {count / t, count * static_cast<double>(input.size()) / t / 1e6};
}

// Copies `total` bytes from a writer to a reader through `route`, which sets up the two ends
// (and any forwarding thread) and returns a function to join it.
double raw_rate(size_t total, const std::string& chunk,
                const std::function<std::function<void()>(int& in, int& out)>& route) {
  int in, out;
  std::function<void()> finish = route(in, out);
  auto start = Clock::now();
  std::thread reader([out, total] { drain(out, total); });
  for (size_t sent = 0; sent < total; sent += chunk.size())
    write_all(in, chunk.data(), std::min(chunk.size(), total - sent));
  ::close(in);
  reader.join();
  double t = seconds_since(start);
  finish();
  ::close(out);
  return total / t / 1e6;
}

std::function<void()> through_pipe(int& in, int& out) {
  int p[2];
  if (::pipe(p) != 0) die("pipe");
  out = p[0];
  in = p[1];
  return [] {};
}

std::function<void()> through_socket(int& in, int& out) {
  int s[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) die("socketpair");
  out = s[0];
  in = s[1];
  return [] {};
}

std::function<void()> through_pipe_and_socket(int& in, int& out) {
  int p[2], s[2];
  if (::pipe(p) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) die("pipe");
  in = p[1];
  out = s[0];
  auto forwarder = std::make_shared<std::thread>([from = p[0], to = s[1]] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      write_all(to, buf.data(), static_cast<size_t>(n));
    }
    ::close(from);
    ::close(to);
  });
  return [forwarder] { forwarder->join(); };
}

struct Latency {
  double p50_us, p99_us, max_us;
};

// One client asks, the peer answers, every client receives the answer; timed until the last.
Latency round_trips(Host& host, int clients, int count) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(host.connect());
  std::string request = frame(R"({"method":"bench/ping","params":{"n":1}})");
  size_t reply_size = 4 + std::string(R"({"ok":true})").size();
  std::vector<double> samples;
  std::vector<char> buf(reply_size);
  for (int i = 0; i < count + 100; ++i) {
    auto start = Clock::now();
    write_all(fds[0], request.data(), request.size());
    for (int fd : fds)
      if (!read_all(fd, buf.data(), reply_size)) die("reading the reply");
    if (i >= 100) samples.push_back(seconds_since(start) * 1e6);  // after a warm-up
  }
  for (int fd : fds) host.disconnect(fd);
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  return {at(0.50), at(0.99), samples.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: relay_bench TABWICK\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Host host(argv[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long idle_rss = host.rss_kib();

  std::printf("tabwick relay benchmark (%u CPUs)\n\n", std::thread::hardware_concurrency());
  std::printf("(a) broadcast of tool_response frames, stdin -> clients\n");
  std::printf("%-8s %-8s %10s %9s %11s %10s %10s\n", "frame", "clients", "frames/s", "in MB/s",
              "out MB/s", "raw MB/s", "relay/raw");
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    std::string prefix = R"({"type":"tool_response","data":")";
    std::string body = prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
    std::string out_body = R"({"data":")" + std::string(size - prefix.size() - 2, 'a') + "\"}";
    std::string input = frame(body);
    int count = size == 1024 ? 50000 : 300;
    size_t total = input.size() * count;
    double pipe = raw_rate(total, input, through_pipe);
    double sock = raw_rate(total, input, through_socket);
    double chain = raw_rate(total, input, through_pipe_and_socket);
    for (int clients : {1, 10}) {
      Rate r = broadcast(host, clients, input, out_body.size() + 4, count);
      std::printf("%-8s %-8d %10.0f %9.1f %11.1f %10.1f %9.0f%%\n",
                  size == 1024 ? "1 KiB" : "1 MiB", clients, r.frames_per_s, r.mb_per_s,
                  r.mb_per_s * clients, chain, 100 * r.mb_per_s / chain);
    }
    std::printf(
        "         raw copy of the same frames: pipe %.1f MB/s, Unix socket %.1f MB/s, "
        "pipe -> thread -> socket %.1f MB/s (raw MB/s above)\n",
        pipe, sock, chain);
  }

  std::printf("\n(b) round trip client -> browser peer -> all clients, small frames\n");
  std::printf("%-8s %10s %10s %10s\n", "clients", "p50 us", "p99 us", "max us");
  for (int clients : {1, 10}) {
    Latency l = round_trips(host, clients, 5000);
    std::printf("%-8d %10.1f %10.1f %10.1f\n", clients, l.p50_us, l.p99_us, l.max_us);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf(
      "\n(c) resident memory of the host: idle after start %ld KiB, idle after the runs %ld KiB\n",
      idle_rss, host.rss_kib());
  return 0;
}
