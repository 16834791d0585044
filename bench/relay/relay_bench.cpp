// relay_bench: how fast the real tabwick relays, next to the fastest raw copy of the same bytes,
// and how much memory it holds during and after large traffic.
//
//   relay_bench TABWICK [throughput] [latency] [memory]     (all three when none is named)
//
// throughput  "tool_response" frames of 1 KiB and 1 MiB written to the host's standard input
//             and received whole by 1 and by 10 MCP clients, next to the raw rate: the same
//             input moved from a pipe to as many Unix sockets with large reads and writes on
//             one thread, with splice (and tee for several sockets) on one thread, and with one
//             reader and a writer thread per socket, the fastest counting. Each figure is the
//             median of three runs.
// latency     a client's request to the browser peer (this program, on the host's standard
//             output), whose small tool_response comes back to all clients; p50/p99/max. Then
//             small broadcasts while large traffic ends and its memory goes back: two clients
//             send 60 requests of 1 MiB each, the peer stops reading for 3 s before the last (so
//             the host's writer waits in a blocking write), and a third client times a
//             notification the peer sends every 10 ms, until 3 s after the last request.
// memory      the host's resident memory at start-up, at its peak and once idle after: two
//             clients sending 1024 requests of 1 MiB each; 1 GiB broadcast to two slow
//             clients; and every queue full of 1 MiB frames (the browser's and two clients').
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// The CPUs this process may run on, which the host started from it inherits: fewer than the
// machine has when it runs pinned.
unsigned cpus_available() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The size of a tool-response frame of `frame_size` bytes as each client receives it: the host
// drops its "type" member.
size_t relayed_size(size_t frame_size) {
  return frame_size - std::strlen(R"("type":"tool_response",)");
}

// A JSON string of `size` bytes in all: {"<key>":"aaa...a"} plus what `head` adds.
std::string padded_body(const std::string& head, size_t size) {
  std::string body = head + "\"";
  body += std::string(size - body.size() - 2, 'a');
  return body + "\"}";
}

// ---------------------------------------------------------------------------------------------
// The host under test, with this program as its browser peer.

class Host {
 public:
  explicit Host(const std::string& binary) {
    static int started = 0;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(started++);
    user_ = "bench" + tag;
    config_ = "/tmp/relay-bench-" + tag;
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
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);  // the workers settle
  }

  ~Host() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pause_peer(false);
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

  void send(std::string_view bytes) {
    std::lock_guard lock(stdin_mutex_);
    write_all(stdin_, bytes.data(), bytes.size());
  }

  int stdin_fd() const { return stdin_; }

  // The figure of /proc/<pid>/status named by `field`, in KiB: VmRSS now, VmHWM at the peak.
  long memory_kib(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0)
        return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
  }
  long rss_kib() const { return memory_kib("VmRSS:"); }
  long peak_kib() const { return memory_kib("VmHWM:"); }

  // While paused the peer reads nothing, so the host's standard output fills.
  void pause_peer(bool paused) {
    std::lock_guard lock(mutex_);
    paused_ = paused;
    changed_.notify_all();
  }

  // Waits until the peer has seen `count` tool requests in all.
  void wait_requests(long count) { wait_for(requests_, count); }

  // The peer stops reading for `pause` once it has seen `count` tool requests in all.
  void pause_after_requests(long count, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    pause_after_ = count;
    pause_for_ = pause;
  }

  // Whether the peer answers each tool request with a small tool response at once.
  std::atomic<bool> answer_requests{true};
  std::string reply_body = R"({"type":"tool_response","ok":true})";

 private:
  void run_peer() {
    std::string reply = frame(reply_body);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !paused_; });
      }
      std::string body = read_frame(stdout_);
      if (body.empty()) return;
      if (body.find(R"("type":"tool_request")") != std::string::npos) {
        if (answer_requests) send(reply);
        std::chrono::milliseconds pause{0};
        {
          std::lock_guard lock(mutex_);
          if (++requests_ == pause_after_) pause = pause_for_;
          changed_.notify_all();
        }
        std::this_thread::sleep_for(pause);
      } else if (body == R"({"type":"mcp_connected"})") {
        bump(connected_);
      } else if (body == R"({"type":"mcp_disconnected"})") {
        bump(disconnected_);
      }
    }
  }

  void bump(long& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    changed_.notify_all();
  }

  void wait_for(long& counter, long value) {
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
  bool paused_ = false;
  long connected_ = 0, disconnected_ = 0, requests_ = 0;
  long pause_after_ = -1;
  std::chrono::milliseconds pause_for_{0};
  long expected_connects_ = 0, expected_disconnects_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Throughput

// The input as both the relay and the raw copies get it: batches of about 4 MiB of whole frames.
struct Input {
  std::string frame;
  int count;
  std::string batch;
  int per_batch;

  Input(std::string f, int n) : frame(std::move(f)), count(n) {
    per_batch = std::max(1, static_cast<int>((4 << 20) / frame.size()));
    for (int i = 0; i < per_batch; ++i) batch += frame;
  }
  size_t total() const { return frame.size() * count; }

  template <class Write>
  void write(Write&& out) const {
    for (int sent = 0; sent < count; sent += per_batch) {
      int n = std::min(per_batch, count - sent);
      out(n == per_batch ? std::string_view(batch)
                         : std::string_view(batch).substr(0, frame.size() * n));
    }
  }
};

// Input MB/s of the relay: `input` into the host, each client receiving `output_size` bytes per
// frame.
double relay_rate(Host& host, int clients, const Input& input, size_t output_size) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(host.connect());
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int fd : fds)
    readers.emplace_back([fd, output_size, &input] { drain(fd, output_size * input.count); });
  input.write([&](std::string_view bytes) { host.send(bytes); });
  for (auto& r : readers) r.join();
  double t = seconds_since(start);
  for (int fd : fds) host.disconnect(fd);
  return input.total() / t / 1e6;
}

// Moves everything from a pipe to each of the sockets, on the calling thread.
using Forward = void (*)(int from, const std::vector<int>& to);

void forward_read_write(int from, const std::vector<int>& to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (int fd : to) write_all(fd, buf.data(), static_cast<size_t>(n));
  }
}

void splice_exactly(int from, int to, size_t size) {
  while (size > 0) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("splice");
    size -= static_cast<size_t>(n);
  }
}

// The kernel moves the pages: with several sockets, tee duplicates what is in the input pipe
// into one empty pipe per further socket before the input itself is spliced on.
void forward_splice(int from, const std::vector<int>& to) {
  std::vector<std::array<int, 2>> copies(to.size() - 1);
  for (auto& p : copies)
    if (::pipe(p.data()) != 0) die("pipe");
  for (;;) {
    ssize_t n;
    if (copies.empty()) {
      n = ::splice(from, nullptr, to[0], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
    } else {
      n = ::tee(from, copies[0][1], 1 << 20, 0);
      // The copy pipes are empty and as large as the input pipe, so each takes the same n.
      for (size_t k = 1; n > 0 && k < copies.size(); ++k)
        if (::tee(from, copies[k][1], static_cast<size_t>(n), 0) != n) die("tee");
      if (n > 0) {
        splice_exactly(from, to[0], static_cast<size_t>(n));
        for (size_t k = 0; k < copies.size(); ++k)
          splice_exactly(copies[k][0], to[k + 1], static_cast<size_t>(n));
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("splice or tee");
    if (n == 0) break;
  }
  for (auto& p : copies) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// One reader and one writer per socket: the input is read once into a ring of large buffers and
// every writer sends every buffer to its own socket, so the sockets are fed side by side.
void forward_fan_out(int from, const std::vector<int>& to) {
  struct Slot {
    std::vector<char> data = std::vector<char>(1 << 20);
    size_t size = 0;
    size_t pending = 0;  // writers yet to send it
  };
  std::array<Slot, 4> slots;
  std::mutex mutex;
  std::condition_variable changed;
  long published = 0;
  bool ended = false;
  std::vector<std::thread> writers;
  for (int fd : to)
    writers.emplace_back([&, fd] {
      for (long next = 0;; ++next) {
        Slot* slot;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return published > next || ended; });
          if (published == next) return;
          slot = &slots[next % slots.size()];
        }
        write_all(fd, slot->data.data(), slot->size);
        std::lock_guard lock(mutex);
        if (--slot->pending == 0) changed.notify_all();
      }
    });
  for (long n = 0;; ++n) {
    Slot& slot = slots[n % slots.size()];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slot.pending == 0; });
    }
    ssize_t got;
    do got = ::read(from, slot.data.data(), slot.data.size());
    while (got < 0 && errno == EINTR);
    std::lock_guard lock(mutex);
    if (got <= 0) {
      ended = true;
      changed.notify_all();
      break;
    }
    slot.size = static_cast<size_t>(got);
    slot.pending = to.size();
    ++published;
    changed.notify_all();
  }
  for (auto& w : writers) w.join();
}

// Input MB/s of `input` written into a pipe (as the host's standard input is one) and moved by
// `forward` to as many Unix sockets as there are clients, each drained by a reader. `large`
// makes the pipe hold 1 MiB, as the host makes its standard input.
double raw_rate(int clients, const Input& input, Forward forward, bool large) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe");
  if (large && ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20) < 0) die("F_SETPIPE_SZ");
  std::vector<int> near, far;
  for (int i = 0; i < clients; ++i) {
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) die("socketpair");
    near.push_back(s[1]);
    far.push_back(s[0]);
  }
  auto start = Clock::now();
  std::vector<std::thread> readers;
  for (int fd : far) readers.emplace_back([fd, &input] { drain(fd, input.total()); });
  std::thread forwarder([&] { forward(pipe_fds[0], near); });
  input.write([&](std::string_view bytes) { write_all(pipe_fds[1], bytes.data(), bytes.size()); });
  ::close(pipe_fds[1]);
  forwarder.join();
  for (auto& r : readers) r.join();
  double t = seconds_since(start);
  ::close(pipe_fds[0]);
  for (int fd : near) ::close(fd);
  for (int fd : far) ::close(fd);
  return input.total() / t / 1e6;
}

double median(std::vector<double> runs) {
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void throughput(const std::string& binary) {
  std::printf("throughput: tool_response frames from the host's stdin to every client\n");
  std::printf(
      "(MB/s of input; raw: the same input from a pipe to as many sockets by read/write on one\n"
      " thread, by splice (and tee) on one thread, and by one reader with a writer per socket,\n"
      " each with the pipe as made and as the host enlarges it; relay/raw against the fastest;\n"
      " each figure the median of 3 runs)\n");
  std::printf("%-6s %7s %9s %9s %9s %9s %9s %9s %9s\n", "frame", "clients", "frames/s", "relay",
              "out", "raw r/w", "raw splc", "raw fan", "relay/raw");
  Host host(binary);
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    std::string body = padded_body(R"({"type":"tool_response","data":)", size);
    size_t output_size = relayed_size(4 + body.size());
    Input input(frame(body), size == 1024 ? 50000 : 300);
    for (int clients : {1, 10}) {
      std::vector<double> relays, rws[2], sps[2], fans[2];
      for (int run = 0; run < 3; ++run) {
        for (bool large : {false, true}) {
          rws[large].push_back(raw_rate(clients, input, forward_read_write, large));
          sps[large].push_back(raw_rate(clients, input, forward_splice, large));
          fans[large].push_back(raw_rate(clients, input, forward_fan_out, large));
        }
        relays.push_back(relay_rate(host, clients, input, output_size));
      }
      double relay = median(relays);
      double rw = std::max(median(rws[0]), median(rws[1]));
      double sp = std::max(median(sps[0]), median(sps[1]));
      double fan = std::max(median(fans[0]), median(fans[1]));
      double raw = std::max({rw, sp, fan});
      std::printf("%-6s %7d %9.0f %9.1f %9.1f %9.1f %9.1f %9.1f %8.0f%%\n",
                  size == 1024 ? "1 KiB" : "1 MiB", clients, relay * 1e6 / input.frame.size(),
                  relay, relay * clients * output_size / input.frame.size(), rw, sp, fan,
                  100 * relay / raw);
      std::fflush(stdout);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Latency

struct Latency {
  double p50_us, p99_us, max_us;
};

Latency summarize(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  auto at = [&](double q) { return samples_us[static_cast<size_t>(q * (samples_us.size() - 1))]; };
  return {at(0.50), at(0.99), samples_us.back()};
}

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
  return summarize(std::move(samples));
}

Latency broadcasts_while_memory_goes_back(const std::string& binary);

void latency(const std::string& binary) {
  Host host(binary);
  std::printf("latency: client -> browser peer -> all clients, small frames\n");
  std::printf("%-8s %10s %10s %10s\n", "clients", "p50 us", "p99 us", "max us");
  for (int clients : {1, 10}) {
    Latency l = round_trips(host, clients, 5000);
    std::printf("%-8d %10.1f %10.1f %10.1f\n", clients, l.p50_us, l.p99_us, l.max_us);
  }
  std::fflush(stdout);
  Latency l = broadcasts_while_memory_goes_back(binary);
  std::printf(
      "notifications to a third client while 2 clients send 60 requests of 1 MiB, the\n"
      "browser peer pausing 3 s before the last, and for 3 s after\n");
  std::printf("%-8s %10.1f %10.1f %10.1f\n", "", l.p50_us, l.p99_us, l.max_us);
}

// ---------------------------------------------------------------------------------------------
// Memory

constexpr size_t MIB = 1 << 20;
constexpr int LARGE_FRAMES = 1024;
constexpr auto SETTLE = 3s;  // quiet time before the idle figure

std::string large_request() {
  return frame(padded_body(R"({"method":"bench/big","params":)", MIB));
}
std::string large_response() {
  return frame(padded_body(R"({"type":"tool_response","data":)", MIB));
}

// Writes whole frames to a non-blocking descriptor until told to stop after the current one.
// `stalled` tells whether the last second passed without any progress.
class FrameWriter {
 public:
  FrameWriter(int fd, std::string frame) : fd_(fd), frame_(std::move(frame)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~FrameWriter() { join(); }

  bool stalled() const { return stalled_; }
  long frames() const { return frames_; }
  void stop() { stop_ = true; }
  void join() {
    if (thread_.joinable()) thread_.join();
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }

 private:
  void run() {
    while (!stop_) {
      for (size_t done = 0; done < frame_.size();) {
        ssize_t n = ::write(fd_, frame_.data() + done, frame_.size() - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
          stalled_ = false;
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) die("write");
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) stalled_ = true;
      }
      ++frames_;
    }
  }

  int fd_;
  std::string frame_;
  std::atomic<bool> stop_{false}, stalled_{false};
  std::atomic<long> frames_{0};
  std::thread thread_;
};

// Reads and drops until it has `target` bytes (set later) or the peer closes.
class Drainer {
 public:
  explicit Drainer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drainer() { thread_.join(); }
  void until(size_t bytes) { target_ = bytes; }

 private:
  void run() {
    std::vector<char> buf(MIB);
    size_t got = 0;
    while (got < target_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
  }

  int fd_;
  std::atomic<size_t> target_{SIZE_MAX};
  std::thread thread_;
};

// Two clients send 60 requests of 1 MiB each and the peer stops reading for 3 s before the last,
// so the host's writer waits in a blocking write and no large frame passes for longer than the
// host waits before it gives memory back. Meanwhile a third client times a notification that the
// peer sends every 10 ms, from its write to the host until the client has it, until 3 s after the
// peer has the last request.
Latency broadcasts_while_memory_goes_back(const std::string& binary) {
  constexpr int REQUESTS = 60;  // per client
  Host host(binary);
  host.answer_requests = false;
  std::vector<int> large = {host.connect(), host.connect()};
  int small = host.connect();
  host.pause_after_requests(2 * REQUESTS - 1, 3s);
  std::vector<std::unique_ptr<Drainer>> drainers;  // every client gets the notifications
  for (int fd : large) drainers.push_back(std::make_unique<Drainer>(fd));
  std::atomic<bool> done{false};
  std::vector<double> samples;
  std::thread timer([&] {
    for (int i = 0; !done; ++i) {
      std::string note = frame(R"({"type":"notification","i":)" + std::to_string(i) + "}");
      std::string relayed = R"({"i":)" + std::to_string(i) + "}";
      auto start = Clock::now();
      host.send(note);
      if (read_frame(small) != relayed) die("reading a notification");
      samples.push_back(seconds_since(start) * 1e6);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::string request = large_request();
  std::vector<std::thread> senders;
  for (int fd : large)
    senders.emplace_back([fd, &request] {
      for (int i = 0; i < REQUESTS; ++i) write_all(fd, request.data(), request.size());
    });
  for (auto& s : senders) s.join();
  host.wait_requests(2 * REQUESTS);
  std::this_thread::sleep_for(3s);
  done = true;
  timer.join();
  for (auto& d : drainers) d->until(0);
  drainers.clear();
  for (int fd : large) host.disconnect(fd);
  host.disconnect(small);
  return summarize(std::move(samples));
}

struct Footprint {
  long start_kib, peak_kib, idle_kib;
};

Footprint settle(Host& host, long start) {
  std::this_thread::sleep_for(SETTLE);
  return {start, host.peak_kib(), host.rss_kib()};
}

// Two clients send 1024 requests of 1 MiB each; the peer takes them as fast as it can.
Footprint large_requests(const std::string& binary) {
  Host host(binary);
  host.answer_requests = false;
  long start = host.rss_kib();
  std::string request = large_request();
  std::vector<std::thread> clients;
  std::vector<int> fds;
  for (int c = 0; c < 2; ++c) fds.push_back(host.connect());
  for (int fd : fds)
    clients.emplace_back([fd, &request] {
      for (int i = 0; i < LARGE_FRAMES; ++i) write_all(fd, request.data(), request.size());
    });
  for (auto& c : clients) c.join();
  host.wait_requests(2 * LARGE_FRAMES);
  Footprint f = settle(host, start);
  for (int fd : fds) host.disconnect(fd);
  return f;
}

// 1 GiB of 1 MiB tool responses to two clients that each read at most about 128 MB/s.
Footprint slow_broadcast(const std::string& binary) {
  Host host(binary);
  long start = host.rss_kib();
  std::string response = large_response();
  size_t output_size = relayed_size(response.size());
  std::vector<int> fds;
  std::vector<std::thread> readers;
  for (int c = 0; c < 2; ++c) fds.push_back(host.connect());
  for (int fd : fds)
    readers.emplace_back([fd, output_size] {
      std::vector<char> buf(128 << 10);
      for (size_t left = output_size * LARGE_FRAMES; left > 0;) {
        ssize_t n = ::read(fd, buf.data(), std::min(left, buf.size()));
        if (n <= 0) die("slow reader");
        left -= static_cast<size_t>(n);
        std::this_thread::sleep_for(1ms);
      }
    });
  for (int i = 0; i < LARGE_FRAMES; ++i) host.send(response);
  for (auto& r : readers) r.join();
  Footprint f = settle(host, start);
  for (int fd : fds) host.disconnect(fd);
  return f;
}

// Every queue full: the peer stops reading and two clients that read nothing send 1 MiB
// requests until the browser queue is full and both client tasks wait to add theirs; then 1 MiB
// tool responses go in until both clients' queues are full and the host takes no more input.
// The peak is taken then; `stalled_kib` is the resident figure at that moment.
Footprint full_queues(const std::string& binary, long& stalled_kib) {
  Host host(binary);
  host.answer_requests = false;
  long start = host.rss_kib();
  std::vector<int> fds;
  for (int c = 0; c < 2; ++c) fds.push_back(host.connect());
  host.pause_peer(true);
  std::vector<std::unique_ptr<FrameWriter>> writers;
  auto wait_stalled = [&] {
    while (!std::all_of(writers.begin(), writers.end(), [](auto& w) { return w->stalled(); }))
      std::this_thread::sleep_for(100ms);
  };
  for (int fd : fds) writers.push_back(std::make_unique<FrameWriter>(fd, large_request()));
  wait_stalled();
  std::string response = large_response();
  size_t output_size = relayed_size(response.size());
  writers.push_back(std::make_unique<FrameWriter>(host.stdin_fd(), response));
  wait_stalled();
  stalled_kib = host.rss_kib();
  long peak = host.peak_kib();

  for (auto& w : writers) w->stop();
  host.pause_peer(false);
  std::vector<std::unique_ptr<Drainer>> drainers;
  for (int fd : fds) drainers.push_back(std::make_unique<Drainer>(fd));
  for (auto& w : writers) w->join();
  for (auto& d : drainers) d->until(output_size * writers[2]->frames());
  host.wait_requests(writers[0]->frames() + writers[1]->frames());
  drainers.clear();
  Footprint f = settle(host, start);
  f.peak_kib = peak;
  for (int fd : fds) host.disconnect(fd);
  return f;
}

void memory(const std::string& binary) {
  std::printf(
      "memory: the host's resident KiB at start-up, at the peak, and %lld s after the "
      "traffic\n",
      static_cast<long long>(SETTLE.count()));
  std::printf("%-44s %9s %9s %9s\n", "", "start", "peak", "idle");
  auto row = [](const char* name, Footprint f) {
    std::printf("%-44s %9ld %9ld %9ld\n", name, f.start_kib, f.peak_kib, f.idle_kib);
    std::fflush(stdout);
  };
  row("2 clients send 1024 requests of 1 MiB each", large_requests(binary));
  row("1 GiB broadcast to 2 slow clients", slow_broadcast(binary));
  long stalled = 0;
  row("every queue full of 1 MiB frames (2 clients)", full_queues(binary, stalled));
  std::printf("%-44s %9s %9ld   (resident while full)\n", "", "", stalled);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relay_bench TABWICK [throughput] [latency] [memory]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string binary = argv[1];
  std::set<std::string> sections(argv + 2, argv + argc);
  bool all = sections.empty();
  std::printf("tabwick relay benchmark (%u CPUs)\n", cpus_available());
  if (all || sections.count("throughput")) {
    std::printf("\n");
    throughput(binary);
  }
  if (all || sections.count("latency")) {
    std::printf("\n");
    latency(binary);
  }
  if (all || sections.count("memory")) {
    std::printf("\n");
    memory(binary);
  }
  return 0;
}
