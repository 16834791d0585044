// tabwick: the browser's native-messaging host. It speaks length-framed JSON with the extension
// on standard input and output, and relays between the extension and the MCP clients that
// connect to its per-user Unix socket.
//
// The file runs top to bottom as the host does: the records of the two channels, the runtime,
// the browser channel, the socket directory, the relay (broadcast, client tasks, accept loop),
// and start-up with the main loop. The records come first and need nothing but the JSON
// library; TABWICK_RECORDS_ONLY builds them alone for the table tests and the fuzz targets.
#include "main.h"

#include <utility>

#include "json/writer.h"

namespace tabwick {

// ---------------------------------------------------------------------------------------------
// Records

bool decode_message(std::string_view body, Message& message, json::ReadError& error) {
  json::Reader r(body);
  auto decode = [&] {
    if (r.peek() != json::Reader::Kind::Object) return r.fail_invalid_type("struct Message");
    if (!r.begin_object()) return false;
    bool have_type = false;
    std::string key;
    for (;;) {
      bool end = false;
      if (!r.next_key(key, end)) return false;
      if (end) break;
      if (key == "type") {
        if (have_type) return r.fail_duplicate_field("type");
        if (!r.read_string(message.type)) return false;
        have_type = true;
        continue;
      }
      json::Value value;
      if (!r.read_value(value)) return false;
      // A repeated key keeps its last value.
      message.data.insert_or_assign(std::move(key), std::move(value));
      key.clear();
    }
    if (!have_type) return r.fail_missing_field("type");
    return r.finish();
  };
  message = {};
  if (decode()) return true;
  error = r.error();
  return false;
}

bool decode_tool_request(std::string_view body, ToolRequest& request, json::ReadError& error) {
  static constexpr std::string_view kArrayForm = "struct ToolRequest with 2 elements";
  json::Reader r(body);
  auto decode_object = [&] {
    if (!r.begin_object()) return false;
    bool have_method = false, have_params = false;
    std::string key;
    for (;;) {
      bool end = false;
      if (!r.next_key(key, end)) return false;
      if (end) break;
      if (key == "method") {
        if (have_method) return r.fail_duplicate_field("method");
        if (!r.read_string(request.method)) return false;
        have_method = true;
      } else if (key == "params") {
        if (have_params) return r.fail_duplicate_field("params");
        if (!r.read_value(request.params)) return false;
        have_params = true;
      } else {
        json::Value ignored;
        if (!r.read_value(ignored)) return false;
      }
    }
    if (!have_method) return r.fail_missing_field("method");
    return true;
  };
  auto decode_array = [&] {
    if (!r.begin_array()) return false;
    bool end = false;
    if (!r.next_element(end)) return false;
    if (end) return r.fail_invalid_length(0, kArrayForm);
    if (!r.read_string(request.method)) return false;
    if (!r.next_element(end)) return false;
    if (end) return r.fail_invalid_length(1, kArrayForm);
    if (!r.read_value(request.params)) return false;
    if (!r.next_element(end)) return false;
    if (!end) return r.fail("trailing characters");
    return true;
  };
  auto decode = [&] {
    switch (r.peek()) {
      case json::Reader::Kind::Object:
        return decode_object() && r.finish();
      case json::Reader::Kind::Array:
        return decode_array() && r.finish();
      default:
        return r.fail_invalid_type("struct ToolRequest");
    }
  };
  request = {};
  if (decode()) return true;
  error = r.error();
  return false;
}

std::string encode_message(const Message& message) {
  static constexpr std::string_view kOpen = R"({"type":)";
  size_t size = kOpen.size() + json::written_string_size(message.type) + 1;
  for (const auto& [key, value] : message.data)
    size += 1 + json::written_string_size(key) + 1 + json::written_size(value);
  std::string out;
  out.reserve(size);
  out += kOpen;
  json::write_string(out, message.type);
  for (const auto& [key, value] : message.data) {
    out += ',';
    json::write_string(out, key);
    out += ':';
    json::write_value(out, value);
  }
  out += '}';
  return out;
}

}  // namespace tabwick

#ifndef TABWICK_RECORDS_ONLY

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/channel.h"
#include "async/rw_lock.h"
#include "blockcache/process.h"
#include "errorchain/error_chain.h"
#include "json/utf8.h"
#include "penwick/penwick.h"

namespace tabwick {

using errorchain::ErrorChain;
using errorchain::fail;
using errorchain::fail_errno;
using errorchain::os_error_text;
using errorchain::Result;

constexpr const char* HOST_VERSION = "0.1.0";
constexpr size_t BROWSER_QUEUE_CAPACITY = 100;
constexpr size_t CLIENT_QUEUE_CAPACITY = 100;
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);
// How long a step that ran out of memory waits before it is tried again, while other tasks go
// on and give memory back.
constexpr auto MEMORY_RETRY_DELAY = std::chrono::milliseconds(20);

constexpr const char* SOCKET_BASE_DIR = "/tmp";
constexpr const char* SOCKET_DIR_PREFIX = "quarne-mcp-browser-bridge-";
constexpr const char* DEFAULT_USER = "default";
constexpr const char* SOCKET_FILE_EXTENSION = "sock";
constexpr mode_t SOCKET_DIR_MODE = 0700;
constexpr mode_t SOCKET_FILE_MODE = 0600;

// One complete frame as it goes on a wire: the 4-byte native-order length, then the body.
using WireFrame = std::string;
// A broadcast frame as the clients' queues hold it: made once and never changed, so every
// client is handed the same bytes and none needs a copy of its own.
using SharedFrame = std::shared_ptr<const WireFrame>;
// A message on its way to the browser, as the browser queue holds it: its JSON body, encoded by
// the task that sends it. A message that cannot be encoded for want of memory then fails where
// it is made, and ends its client, instead of being lost on the way.
using EncodedMessage = std::string;
using ClientId = uint64_t;
using Stream = asio::local::stream_protocol::socket;
using Listener = asio::local::stream_protocol::acceptor;

// Every asynchronous wait reports its error as a value.
//
// g++ 12 relocates class prvalues inside a co_await expression bitwise, which breaks strings
// and maps: whatever an awaited call takes by value is therefore a named object moved in, or
// of a trivial type.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A system error reads "Broken pipe (os error 32)"; the end of a stream mid-record, "early eof".
std::string error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Within a catch block: what the exception being handled says, for its log line. Running out of
// memory reads "out of memory". The text lives as long as the exception, and nothing is
// allocated, so it can be had when memory is short.
const char* current_cause() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Waits on the runtime's timer. Callers that pause because memory ran short catch a failure to
// set up even this wait, and sleep the worker instead: a retry never spins.
asio::awaitable<void> wait_on_timer(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_nothrow);
}

// Sends into a queue, suspending only when it is full: a hand-off through the scheduler costs
// more than the rest of a small frame's trip.
template <class T>
asio::awaitable<std::error_code> send_to(async::Sender<T>& tx, T item) {
  switch (tx.try_send(item)) {
    case async::Try::Done:
      co_return std::error_code();
    case async::Try::Closed:
      co_return async::Error::channel_closed;
    case async::Try::WouldWait:
      break;
  }
  auto [ec] = co_await tx.async_send(std::move(item), use_nothrow);
  co_return ec;
}

// ---------------------------------------------------------------------------------------------
// Runtime: one io_context served by one worker thread per available CPU.

// A spawned task that can be cancelled. Cancellation is emitted on the task's own strand, so
// it takes effect at the task's next suspension point and never races the task itself.
class TaskHandle {
 public:
  TaskHandle(asio::strand<asio::io_context::executor_type> strand,
             std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}

  // A cancellation that cannot be posted for want of memory is left undone: the tasks are only
  // ever cancelled at shutdown, and stopping the runtime, which follows, stops them too.
  void abort() noexcept {
    try {
      asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

class Runtime {
 public:
  // Throws std::system_error when the I/O driver or a worker thread cannot be made.
  Runtime() : work_(asio::make_work_guard(io_)) {
    // Asio starts its I/O and timer driver with the first timer or socket. Start it now, so
    // that running out of descriptors is a failure to build the runtime and not a crash later.
    asio::steady_timer{io_};
    try {
      for (unsigned i = 0; i < worker_count(); ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
      stop();  // the workers already started must not outlive a runtime that failed
      throw;
    }
  }

  asio::io_context& io() { return io_; }

  TaskHandle spawn(asio::awaitable<void> task) {
    auto strand = asio::make_strand(io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
      // The slot lives in the signal, which the task uses until it ends; keep it as long.
      std::lock_guard lock(signals_mutex_);
      signals_.push_back(signal);
    }
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
    return TaskHandle(strand, signal);
  }

  // Each detached task gets its own strand: its waits may complete on any worker.
  void spawn_detached(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(io_), std::move(task), asio::detached);
  }

  // Stops every task where it waits and joins the workers. The io_context itself is left to
  // the end of the process: unwinding the stopped tasks' frames would run their destructors
  // against state the other frames are still tearing down, to no one's benefit.
  void stop() {
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }

 private:
  static unsigned worker_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::mutex signals_mutex_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// ---------------------------------------------------------------------------------------------
// Browser channel: standard input and output.

std::mutex stdin_mutex;   // held for one whole read_message
std::mutex stdout_mutex;  // held for one whole frame, so frames never interleave

// Writes one frame to standard output: length, body and (unbuffered, so nothing to) flush.
Result<void> write_frame(std::string_view body) {
  uint32_t length = static_cast<uint32_t>(body.size());
  iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(body.data()), body.size()}};
  iovec* part = parts;
  int count = 2;
  std::lock_guard lock(stdout_mutex);
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, part, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("failed to write whole buffer");
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t step = std::min(left, part->iov_len);
      part->iov_base = static_cast<char*>(part->iov_base) + step;
      part->iov_len -= step;
      left -= step;
      if (part->iov_len == 0) {
        ++part;
        --count;
      }
    }
    while (count > 0 && part->iov_len == 0) {
      ++part;
      --count;
    }
  }
  return {};
}

// Sends one reply object to the browser.
Result<void> send_message(const json::Value& value) {
  std::string body;
  body.reserve(128);
  json::write_value(body, value);
  return write_frame(body);
}

// A pipe from the browser that holds a whole large frame lets the browser write the next one
// while this one is decoded; the default holds 64 KiB. Standard input may be no pipe, or the
// system may refuse: then it stays as it is.
void enlarge_stdin_pipe() {
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, static_cast<int>(MAX_MESSAGE_SIZE));
}

enum class Filled { Whole, Eof };

// Standard input, read through one buffer: every read also takes what follows the bytes asked
// for, up to the buffer's size, so a small frame costs one read, not two, and a large one a
// single read for its rest. Used under stdin_mutex only.
class StdinReader {
 public:
  // Reads exactly `size` bytes unless the input ends first; retries interruptions.
  Result<Filled> read_exact(char* data, size_t size) {
    size_t got = 0;
    if (begin_ < end_) {
      got = std::min(end_ - begin_, size);
      std::memcpy(data, buffer_.data() + begin_, got);
      begin_ += got;
    }
    while (got < size) {
      // The buffer is empty here: the rest goes straight to its place, what follows it to the
      // buffer.
      iovec parts[2] = {{data + got, size - got}, {buffer_.data(), buffer_.size()}};
      ssize_t n = ::readv(STDIN_FILENO, parts, 2);
      if (n > 0) {
        size_t taken = std::min(static_cast<size_t>(n), size - got);
        got += taken;
        begin_ = 0;
        end_ = static_cast<size_t>(n) - taken;
      } else if (n == 0) {
        return Filled::Eof;
      } else if (errno != EINTR) {
        return fail_errno(errno);
      }
    }
    return Filled::Whole;
  }

 private:
  std::array<char, 65536> buffer_;
  size_t begin_ = 0, end_ = 0;
};

StdinReader stdin_reader;

// The next message from the browser, or nothing at the end of input.
Result<std::optional<Message>> read_message() {
  std::lock_guard lock(stdin_mutex);
  char length_bytes[4];
  auto length_read = stdin_reader.read_exact(length_bytes, sizeof length_bytes);
  if (!length_read) {
    PENWICK_ERROR("Failed to read message length: {}", length_read.error().message());
    return std::unexpected(length_read.error());
  }
  if (*length_read == Filled::Eof) return std::nullopt;  // with 0 to 3 bytes of a length

  uint32_t length;
  std::memcpy(&length, length_bytes, sizeof length);
  if (length == 0 || length > MAX_MESSAGE_SIZE) {
    PENWICK_ERROR("Invalid message length: {} (max: {})", length, MAX_MESSAGE_SIZE);
    return fail(fmt::format("Invalid message length: {}", length));
  }

  // Not filled first: the read fills it, or it is dropped.
  std::unique_ptr<char[]> body = std::make_unique_for_overwrite<char[]>(length);
  auto body_read = stdin_reader.read_exact(body.get(), length);
  if (body_read && *body_read == Filled::Eof) body_read = fail("failed to fill whole buffer");
  if (!body_read) {
    PENWICK_ERROR("Failed to read message body: {}", body_read.error().message());
    return std::unexpected(body_read.error());
  }

  Message message;
  json::ReadError error;
  if (!decode_message(std::string_view(body.get(), length), message, error)) {
    std::string text = error.text();
    PENWICK_ERROR("Failed to parse message: {}", text);
    return fail(std::move(text));
  }
  return message;
}

// Frames one message onto standard output. One whose write fails is logged and lost; so is one
// whose failure cannot even be reported for want of memory.
void write_to_browser(const EncodedMessage& body) {
  try {
    if (auto written = write_frame(body); !written)
      PENWICK_ERROR("Failed to send message to Chrome: {}", written.error().message());
  } catch (...) {
    PENWICK_ERROR("Failed to send message to Chrome: {}", current_cause());
  }
}

// The only reader of the browser queue: frames each message onto standard output.
asio::awaitable<void> browser_writer_task(async::Receiver<EncodedMessage> browser_rx) {
  for (;;) {
    std::error_code ec;
    EncodedMessage message;
    bool received = false;
    try {
      auto [receive_ec, taken] = co_await browser_rx.async_receive(use_nothrow);
      ec = receive_ec;
      message = std::move(taken);
      received = true;
    } catch (...) {
      // Only the wait's own memory can be short, before it takes anything: wait and take again,
      // as the host must not go on without its writer.
    }
    if (!received) {
      try {
        co_await wait_on_timer(MEMORY_RETRY_DELAY);
      } catch (...) {
        std::this_thread::sleep_for(MEMORY_RETRY_DELAY);
      }
      continue;
    }
    if (ec) co_return;  // cancelled, or closed and empty
    // A message taken just as the cancellation came stays unwritten, like the rest of the queue.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    write_to_browser(message);
  }
}

// ---------------------------------------------------------------------------------------------
// Socket directory and listener. Paths are computed afresh at every use.

std::string user_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value && json::valid_utf8(value)) return value;  // an empty value counts as set
  }
  return DEFAULT_USER;
}

std::string socket_dir() {
  return std::string(SOCKET_BASE_DIR) + "/" + SOCKET_DIR_PREFIX + user_name();
}

std::string socket_path() {
  return socket_dir() + "/" + std::to_string(getpid()) + "." + SOCKET_FILE_EXTENSION;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An older layout kept the socket itself at the directory's path.
void migrate_legacy_socket() {
  std::string dir = socket_dir();
  if (exists(dir) && !is_directory(dir)) {
    PENWICK_INFO("Migrating legacy socket file to directory layout: {}", dir);
    ::unlink(dir.c_str());
  }
  // A dangling link goes too; a link that leads to a directory stays and serves as the directory.
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && !is_directory(dir)) ::unlink(dir.c_str());
}

// mkdir -p with mode 0777 less the umask. The deepest directory is tried first, so a failure
// reports why that directory could not be made (a file in the way reads "Not a directory").
Result<void> create_dir_all(const std::string& path) {
  if (path.empty() || is_directory(path)) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = create_dir_all(path.substr(0, slash)); !parent) return parent;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  if (is_directory(path)) return {};  // made by someone else meanwhile
  return fail_errno(err);
}

// The process id named by a "<pid>.sock" entry, if the name is one.
std::optional<uint32_t> socket_pid(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // ".sock" has no extension
  if (name.substr(dot + 1) != SOCKET_FILE_EXTENSION) return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (stem.starts_with('+')) stem.remove_prefix(1);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), pid);
  if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return pid;
}

// Removes the sockets of processes that no longer run.
void sweep_stale_sockets(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<uint32_t> pid = socket_pid(name);
    // 0 and ids beyond pid_t name no process: kill() would probe a whole group. Left alone.
    if (!pid || *pid == 0 || *pid > static_cast<uint32_t>(INT32_MAX)) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0) continue;
    std::string path = dir + "/" + std::string(name);
    PENWICK_INFO("Removing stale socket for dead PID {}: {}", *pid, path);
    ::unlink(path.c_str());
  }
  ::closedir(listing);
}

// The directory must be ours: another user's directory could hold a socket that impersonates
// us or sweep rules that we do not control. Leaves the directory's status in `st`.
Result<void> check_owner(const std::string& dir, struct stat& st) {
  if (::stat(dir.c_str(), &st) != 0) return fail_errno(errno);
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("Socket directory {} is owned by another user (uid {}), not by uid {}",
                            dir, st.st_uid, ::geteuid()));
  return {};
}

// Sets the nine permission bits to 0700. Set-user-id, set-group-id and sticky stay as they are:
// they are the directory owner's choice and open nothing to others.
Result<void> make_private(const std::string& dir, mode_t mode) {
  if (::chmod(dir.c_str(), (mode & 07000) | SOCKET_DIR_MODE) != 0) return fail_errno(errno);
  return {};
}

// Held while the socket file is made or removed. The SIGINT watcher keeps it until the process
// ends, so it never removes the socket just before a bind on the main thread makes it again.
std::mutex socket_files_mutex;

Result<Listener> create_socket_listener(asio::io_context& io) {
  std::lock_guard lock(socket_files_mutex);
  std::string dir = socket_dir();
  std::string path = socket_path();
  PENWICK_INFO("Creating socket listener: {}", path);

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto made = create_dir_all(dir); !made) return std::unexpected(made.error());
    if (auto owned = check_owner(dir, st); !owned) return std::unexpected(owned.error());
    if (auto made_private = make_private(dir, st.st_mode); !made_private)
      return std::unexpected(made_private.error());
    PENWICK_INFO("Created socket directory: {}", dir);
  } else {
    if (auto owned = check_owner(dir, st); !owned) return std::unexpected(owned.error());
    mode_t bits = st.st_mode & 0777;
    if (bits != SOCKET_DIR_MODE) {
      PENWICK_WARN("Socket directory has insecure permissions {:o}, fixing to 0700", bits);
      if (auto made_private = make_private(dir, st.st_mode); !made_private)
        return std::unexpected(made_private.error());
    }
    sweep_stale_sockets(dir);
  }

  if (exists(path)) {
    PENWICK_WARN("Socket already exists for our PID, removing: {}", path);
    if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_errno(errno);
  auto give_up = [fd](ErrorChain error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return give_up(ErrorChain("path must be shorter than SUN_LEN"));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, -1) != 0)
    return give_up(ErrorChain::from_errno(errno));
  if (::chmod(path.c_str(), SOCKET_FILE_MODE) != 0) return give_up(ErrorChain::from_errno(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return give_up(ErrorChain::from_errno(errno));

  Listener listener(io);
  std::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return give_up(ErrorChain(error_text(ec)));
  PENWICK_INFO("Socket created successfully at: {}", path);
  return listener;
}

// Never fails: each step is one file-system call whose repetition does no harm, and paths that
// cannot be made for want of memory leave the files to the next start's sweep. The caller holds
// socket_files_mutex.
void remove_socket_files() noexcept try {
  std::string path = socket_path();
  if (exists(path)) {
    ::unlink(path.c_str());
    PENWICK_INFO("Cleaned up socket: {}", path);
  }
  std::string dir = socket_dir();
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      empty = errno == 0;  // an entry that cannot be read counts as an entry
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  if (empty) {
    ::rmdir(dir.c_str());
    PENWICK_INFO("Removed empty socket directory");
  }
} catch (const std::bad_alloc&) {
}

void cleanup_socket() noexcept {
  std::lock_guard lock(socket_files_mutex);
  remove_socket_files();
}

// ---------------------------------------------------------------------------------------------
// Relay: the client registry and the broadcast of the extension's messages.

struct ClientRegistry {
  async::RwLock lock;
  // Guarded by `lock`.
  std::map<ClientId, async::Sender<SharedFrame>> clients;
  ClientId next_id = 1;
};

enum class Broadcast { ToolResponse, Notification };

// The extension's message minus "type", framed once and handed to every registered client.
// The read lock is held throughout, across every wait for room in a client's queue.
asio::awaitable<void> broadcast(ClientRegistry& registry, json::Object data, Broadcast kind) {
  if (!registry.lock.try_lock_shared()) {
    auto [lock_ec] = co_await registry.lock.async_lock_shared(use_nothrow);
    if (lock_ec) co_return;
  }
  async::SharedLock hold(registry.lock);
  size_t n = registry.clients.size();
  if (n == 0) co_return;
  if (kind == Broadcast::ToolResponse)
    PENWICK_DEBUG("Forwarding tool response to {} MCP clients", n);
  else
    PENWICK_DEBUG("Forwarding notification to {} MCP clients", n);

  json::Value body(std::move(data));
  uint32_t length = static_cast<uint32_t>(json::written_size(body));
  auto frame = std::make_shared<WireFrame>();
  frame->reserve(sizeof length + length);
  frame->append(reinterpret_cast<const char*>(&length), sizeof length);
  json::write_value(*frame, body);
  body = nullptr;  // the frame is all that is needed from here on
  SharedFrame shared = std::move(frame);

  for (auto& [id, client_tx] : registry.clients) {
    SharedFrame copy = shared;
    std::error_code ec = co_await send_to(client_tx, std::move(copy));
    if (!ec) continue;
    if (kind == Broadcast::ToolResponse)
      PENWICK_ERROR("Failed to send to MCP client {}: {}", id, error_text(ec));
    else
      PENWICK_ERROR("Failed to send notification to MCP client {}: {}", id, error_text(ec));
  }
}

Result<uint64_t> epoch_millis() {
  timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail_errno(errno);
  if (now.tv_sec < 0) return fail("the system clock is set before the Unix epoch");
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

asio::awaitable<Result<void>> handle_chrome_message(Message message,
                                                    std::shared_ptr<ClientRegistry> registry) {
  PENWICK_DEBUG("Handling Chrome message type: {}", message.type);
  if (message.type == "ping") {
    PENWICK_DEBUG("Responding to ping");
    Result<uint64_t> now = epoch_millis();
    if (!now) co_return std::unexpected(now.error());
    co_return send_message(json::Object{{"timestamp", json::Value(*now)}, {"type", "pong"}});
  }
  if (message.type == "get_status") {
    co_return send_message(
        json::Object{{"native_host_version", HOST_VERSION}, {"type", "status_response"}});
  }
  if (message.type == "tool_response") {
    co_await broadcast(*registry, std::move(message.data), Broadcast::ToolResponse);
    co_return Result<void>{};
  }
  if (message.type == "notification") {
    co_await broadcast(*registry, std::move(message.data), Broadcast::Notification);
    co_return Result<void>{};
  }
  PENWICK_WARN("Unknown message type: {}", message.type);
  co_return send_message(
      json::Object{{"error", "Unknown message type: " + message.type}, {"type", "error"}});
}

// ---------------------------------------------------------------------------------------------
// Relay: one task per MCP client.

// The steps of a registered connection, in order. A try at them that runs out of memory is
// taken up again from the first step not yet done, so none is done twice; the service, once
// begun, counts as done however it ends.
enum class Step { Announce, Serve, Notify, Release, Unregister };

struct ClientConnection {
  Stream stream;
  ClientId id;
  async::Receiver<SharedFrame> client_rx;
  async::Sender<EncodedMessage> browser_tx;
  std::array<char, 4> length_bytes{};
  size_t length_received = 0;
  Step step = Step::Announce;
};

// Whether the connection goes on after one of the client's frames whose length is in.
asio::awaitable<bool> take_request(ClientConnection& c) {
  uint32_t length;
  std::memcpy(&length, c.length_bytes.data(), sizeof length);
  c.length_received = 0;
  if (length == 0 || length > MAX_MESSAGE_SIZE) {
    PENWICK_ERROR("Invalid message length from MCP client {}: {}", c.id, length);
    co_return false;
  }
  std::string body(length, '\0');
  std::error_code read_ec;
  size_t n = asio::read(c.stream, asio::buffer(body), read_ec);
  if (read_ec == asio::error::would_block) {
    auto [wait_ec, rest] = co_await asio::async_read(
        c.stream, asio::buffer(body.data() + n, body.size() - n), use_nothrow);
    read_ec = wait_ec;
  }
  if (read_ec) {
    PENWICK_ERROR("Failed to read message from MCP client {}: {}", c.id, error_text(read_ec));
    co_return false;
  }
  EncodedMessage forwarded;
  {
    ToolRequest request;
    json::ReadError error;
    if (!decode_tool_request(body, request, error)) {
      PENWICK_ERROR("Failed to parse tool request from MCP client {}: {}", c.id, error.text());
      co_return true;
    }
    std::string().swap(body);  // only the decoded request is needed from here on
    PENWICK_DEBUG("Forwarding tool request from MCP client {}: {}", c.id, request.method);
    // Put in one by one: a map made from a list copies each value, a whole request's params too.
    Message message{"tool_request", {}};
    message.data.emplace("method", std::move(request.method));
    message.data.emplace("params", std::move(request.params));
    forwarded = encode_message(message);
  }
  std::error_code send_ec = co_await send_to(c.browser_tx, std::move(forwarded));
  if (send_ec) PENWICK_ERROR("Failed to forward tool request to Chrome: {}", error_text(send_ec));
  co_return true;
}

// What one turn of the client loop saw: length bytes from the socket, a frame from the queue,
// or both. A side that had nothing holds operation_aborted.
struct Turn {
  std::array<size_t, 2> order;  // 0 = the socket read, 1 = the queue
  std::error_code read_ec;
  size_t read_n = 0;
  std::error_code queue_ec;
  SharedFrame frame;
};

asio::mutable_buffer rest_of_length(ClientConnection& c) {
  return asio::buffer(c.length_bytes.data() + c.length_received, 4 - c.length_received);
}

// Takes what is ready on both sides without waiting, in the given order. Returns whether
// anything was: only a turn with nothing ready waits, which saves a round through the
// scheduler for every frame while traffic flows.
bool poll_turn(ClientConnection& c, bool read_first, bool queue_open, Turn& turn) {
  bool ready = false;
  auto poll_read = [&] {
    turn.read_n = c.stream.read_some(rest_of_length(c), turn.read_ec);
    if (turn.read_ec == asio::error::would_block)
      turn.read_ec = asio::error::operation_aborted;
    else
      ready = true;
  };
  auto poll_queue = [&] {
    switch (queue_open ? c.client_rx.try_receive(turn.frame) : async::Try::WouldWait) {
      case async::Try::Done:
        turn.queue_ec = {};
        ready = true;
        break;
      case async::Try::Closed:
        turn.queue_ec = async::Error::channel_closed;
        ready = true;
        break;
      case async::Try::WouldWait:
        turn.queue_ec = asio::error::operation_aborted;
        break;
    }
  };
  if (read_first) {
    poll_read();
    poll_queue();
    turn.order = {0, 1};
  } else {
    poll_queue();
    poll_read();
    turn.order = {1, 0};
  }
  return ready;
}

// Waits for the rest of the length on the socket and for the queue at once, started in the
// given order. When both complete before the slower one is cancelled, both results count.
// Both waits are bound to the task's strand: the group then completes each of them and
// forwards its cancellation there, so neither runs beside the other's completion.
asio::awaitable<Turn> wait_turn(ClientConnection& c, bool read_first) {
  using asio::experimental::deferred;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto strand = co_await asio::this_coro::executor;
  auto read = asio::bind_executor(strand, c.stream.async_read_some(rest_of_length(c), deferred));
  auto receive = asio::bind_executor(strand, c.client_rx.async_receive(deferred));
  Turn turn;
  if (read_first) {
    auto group = make_parallel_group(std::move(read), std::move(receive));
    auto [order, read_ec, n, queue_ec, frame] =
        co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    turn = {order, read_ec, n, queue_ec, std::move(frame)};
  } else {
    auto group = make_parallel_group(std::move(receive), std::move(read));
    auto [order, queue_ec, frame, read_ec, n] =
        co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    turn = {{1 - order[0], 1 - order[1]}, read_ec, n, queue_ec, std::move(frame)};
  }
  co_return turn;
}

// Writes a whole frame, waiting for the socket only when it is full.
asio::awaitable<std::error_code> write_to_client(Stream& stream, const WireFrame& frame) {
  std::error_code ec;
  size_t n = asio::write(stream, asio::buffer(frame), ec);
  if (ec != asio::error::would_block) co_return ec;
  auto [wait_ec, rest] = co_await asio::async_write(
      stream, asio::buffer(frame.data() + n, frame.size() - n), use_nothrow);
  co_return wait_ec;
}

// Reads the client's requests and writes its queue to its socket until the connection ends.
asio::awaitable<void> serve_client(ClientConnection& c) {
  std::error_code ignored;
  c.stream.non_blocking(true, ignored);  // for the reads and writes tried before waiting
  std::minstd_rand coin(static_cast<unsigned>(c.id));
  bool queue_open = true;
  for (bool open = true; open;) {
    // Neither side has priority: the order in which they are looked at is random.
    bool read_first = coin() & 1;
    Turn turn;
    if (!poll_turn(c, read_first, queue_open, turn)) {
      if (queue_open) {
        turn = co_await wait_turn(c, read_first);
      } else {
        auto [ec, n] = co_await c.stream.async_read_some(rest_of_length(c), use_nothrow);
        turn = {{0, 1}, ec, n, asio::error::operation_aborted, {}};
      }
    }
    // Both results count when both completed: read bytes and a taken frame are never dropped.
    for (size_t which : turn.order) {
      if (!open) break;
      if (which == 0) {
        if (turn.read_ec == asio::error::operation_aborted) continue;
        if (turn.read_ec) {
          PENWICK_DEBUG("MCP client {} disconnected during read: {}", c.id,
                        error_text(turn.read_ec));
          open = false;
          continue;
        }
        c.length_received += turn.read_n;
        if (c.length_received == 4) open = co_await take_request(c);
      } else {
        if (turn.queue_ec == async::Error::channel_closed) queue_open = false;
        if (turn.queue_ec) continue;
        std::error_code ec = co_await write_to_client(c.stream, *turn.frame);
        turn.frame.reset();  // the last client to write a frame frees it at once
        if (ec) {
          PENWICK_ERROR("Failed to write to MCP client {}: {}", c.id, error_text(ec));
          open = false;
        }
      }
    }
  }
}

// Takes a connection from its announcement to its close, going on from c.step.
asio::awaitable<void> handle_mcp_client(ClientConnection& c) {
  if (c.step == Step::Announce) {
    EncodedMessage connected = encode_message(Message{"mcp_connected", {}});
    std::error_code ec = co_await send_to(c.browser_tx, std::move(connected));
    c.step = Step::Serve;
    if (ec) PENWICK_ERROR("Failed to notify Chrome of MCP connection: {}", error_text(ec));
  }
  if (c.step == Step::Serve) {
    c.step = Step::Notify;  // served once, however that ends
    try {
      co_await serve_client(c);
    } catch (...) {
      // An exception, a request that cannot be held included, ends the connection as a failed
      // read does, with a line that says why.
      PENWICK_ERROR("Failed to serve MCP client {}: {}", c.id, current_cause());
    }
    PENWICK_INFO("MCP client {} disconnected", c.id);
  }
  if (c.step == Step::Notify) {
    EncodedMessage disconnected = encode_message(Message{"mcp_disconnected", {}});
    std::error_code ec = co_await send_to(c.browser_tx, std::move(disconnected));
    c.step = Step::Release;
    if (ec) PENWICK_ERROR("Failed to notify Chrome of MCP disconnection: {}", error_text(ec));
  }
  if (c.step == Step::Release) {
    // The queue closes before the registry's write lock is asked for, so a broadcast waiting on
    // this client's full queue is released instead of holding the read lock against us.
    c.client_rx.close();
    c.browser_tx.reset();
    std::error_code ignored;
    c.stream.close(ignored);
    c.step = Step::Unregister;
  }
}

// Removes a registered client's entry: the last step of every connection.
asio::awaitable<void> unregister_client(ClientRegistry& registry, ClientId id) {
  if (!registry.lock.try_lock()) {
    auto [ec] = co_await registry.lock.async_lock(use_nothrow);
    if (ec) co_return;  // cancelled: the runtime is stopping
  }
  async::UniqueLock hold(registry.lock);
  registry.clients.erase(id);
  PENWICK_INFO("Cleaned up MCP client {}. Remaining clients: {}", id, registry.clients.size());
}

// Every connection ends the same way, whatever ended its service: the browser is told and the
// entry goes from the registry, also while memory is short.
asio::awaitable<void> mcp_client_task(Stream stream, ClientId id,
                                      async::Receiver<SharedFrame> client_rx,
                                      async::Sender<EncodedMessage> browser_tx,
                                      std::shared_ptr<ClientRegistry> registry) {
  ClientConnection c{std::move(stream), id, std::move(client_rx), std::move(browser_tx)};
  PENWICK_INFO("MCP client {} connected", id);
  for (;;) {
    try {
      co_await handle_mcp_client(c);
      co_await unregister_client(*registry, id);
      co_return;
    } catch (...) {
      // A step that ran out of memory is tried again after a pause, which holds no lock. Only
      // what our own code allocates can be caught so: Asio starts and completes its operations
      // where a failure would end the process, which is why large blocks are refused while
      // those small allocations still have room (blockcache/process.h).
    }
    try {
      co_await wait_on_timer(MEMORY_RETRY_DELAY);
    } catch (...) {
      std::this_thread::sleep_for(MEMORY_RETRY_DELAY);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Relay: the accept loop.

// Takes the next connection, non-blocking and close-on-exec, and registers it with the runtime's
// I/O driver here rather than in a completion, where running out of memory for it would end the
// worker. A registration that fails, for want of memory too, is a failed accept.
asio::awaitable<std::error_code> accept_connection(Listener& listener, Stream& stream) {
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::error_code ec;
      try {
        stream.assign(asio::local::stream_protocol(), fd, ec);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (ec) ::close(fd);
      co_return ec;
    }
    // Interrupted, or a connection its client gave up before it was taken: take the next.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::error_code(errno, std::system_category());
    auto [wait_ec] = co_await listener.async_wait(Listener::wait_read, use_nothrow);
    if (wait_ec) co_return wait_ec;
  }
}

// Registers an accepted connection and starts its task; leaves the id in `registered` once the
// entry is in, for the clean-up of a start that fails after that.
asio::awaitable<void> start_client(Runtime& runtime, Stream& stream,
                                   const async::Sender<EncodedMessage>& browser_tx,
                                   const std::shared_ptr<ClientRegistry>& registry,
                                   std::optional<ClientId>& registered) {
  // Made before the id is given, so that a queue that cannot be made leaves no gap in the ids.
  auto [client_tx, client_rx] = async::make_channel<SharedFrame>(CLIENT_QUEUE_CAPACITY);
  auto [lock_ec] = co_await registry->lock.async_lock(use_nothrow);
  if (lock_ec) co_return;  // cancelled while waiting: nothing registered
  async::UniqueLock hold(registry->lock);
  ClientId id = registry->next_id;
  registry->clients.emplace(id, std::move(client_tx));
  registry->next_id++;
  registered = id;
  PENWICK_INFO("Accepted new MCP connection (client {}). Total clients: {}", id,
               registry->clients.size());
  hold.release();
  runtime.spawn_detached(
      mcp_client_task(std::move(stream), id, std::move(client_rx), browser_tx, registry));
}

asio::awaitable<void> run_socket_server(Runtime& runtime, Listener listener,
                                        async::Sender<EncodedMessage> browser_tx,
                                        std::shared_ptr<ClientRegistry> registry) {
  PENWICK_INFO("Socket server listening for connections");
  for (;;) {
    Stream stream(listener.get_executor());
    std::optional<ClientId> registered;
    try {
      std::error_code accept_ec = co_await accept_connection(listener, stream);
      if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      if (!accept_ec) {
        // While memory is short, a new client would take what the connected ones need.
        if (!blockcache::keep_headroom()) throw std::bad_alloc();
        co_await start_client(runtime, stream, browser_tx, registry, registered);
        if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        continue;
      }
      PENWICK_ERROR("Failed to accept connection: {}", error_text(accept_ec));
    } catch (...) {
      // A connection that cannot be registered or started for want of memory, or that comes
      // while memory is short, is refused, and the loop goes on as after a failed accept.
      PENWICK_ERROR("Failed to accept connection: {}", current_cause());
    }
    std::error_code ignored;
    stream.close(ignored);
    // A registered connection whose task did not start leaves as a client task's connection
    // does, and its entry must go however short memory is.
    while (registered) {
      try {
        co_await unregister_client(*registry, *registered);
        registered.reset();
        break;
      } catch (...) {
      }
      try {
        co_await wait_on_timer(MEMORY_RETRY_DELAY);
      } catch (...) {
        std::this_thread::sleep_for(MEMORY_RETRY_DELAY);
      }
    }
    try {
      co_await wait_on_timer(ACCEPT_RETRY_DELAY);
    } catch (...) {
      std::this_thread::sleep_for(ACCEPT_RETRY_DELAY);
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up, main loop and shutdown.

// Waits for the first SIGINT, then removes the socket and ends the process at once. The socket
// lock stays held to the end, so a listener still being made on the main thread never leaves a
// socket file behind.
asio::awaitable<void> sigint_task(std::unique_ptr<asio::signal_set> signals) {
  auto [wait_ec, signal_number] = co_await signals->async_wait(use_nothrow);
  if (wait_ec) co_return;
  PENWICK_INFO("Received shutdown signal");
  std::lock_guard lock(socket_files_mutex);
  remove_socket_files();
  std::_Exit(0);
}

// Installs the SIGINT handler here, on the calling thread, so that a SIGINT is caught from the
// moment this returns; the watcher task only waits for it. A SIGINT that comes before the
// task waits is kept for it. Without a way to install the handler there is no watcher.
void start_sigint_watcher(Runtime& runtime) {
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = std::make_unique<asio::signal_set>(runtime.io());
  } catch (const std::system_error&) {
    return;
  }
  std::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) return;
  runtime.spawn_detached(sigint_task(std::move(signals)));
}

asio::awaitable<Result<void>> run_host(Runtime& runtime) {
  penwick::init_logging("tabwick");
  PENWICK_INFO("Tabwick starting (version {})", HOST_VERSION);
  start_sigint_watcher(runtime);
  auto [browser_tx, browser_rx] = async::make_channel<EncodedMessage>(BROWSER_QUEUE_CAPACITY);
  auto registry = std::make_shared<ClientRegistry>();
  migrate_legacy_socket();
  Result<Listener> listener = create_socket_listener(runtime.io());
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  PENWICK_INFO("Socket location: {}", socket_path());
  TaskHandle server_task =
      runtime.spawn(run_socket_server(runtime, std::move(*listener), browser_tx, registry));
  TaskHandle writer_task = runtime.spawn(browser_writer_task(std::move(browser_rx)));
  PENWICK_INFO("Entering main message loop");

  for (;;) {
    Result<std::optional<Message>> message;
    try {
      message = read_message();
    } catch (...) {
      // A frame that cannot be held, for want of memory for its body or its decoded form, is a
      // frame that cannot be read: what follows it in the input cannot be found.
      PENWICK_ERROR("Error reading message: {}", current_cause());
      break;
    }
    if (!message) {
      PENWICK_ERROR("Error reading message: {}", message.error().message());
      break;
    }
    if (!*message) {
      PENWICK_INFO("Chrome disconnected (EOF received)");
      break;
    }
    try {
      Result<void> handled = co_await handle_chrome_message(std::move(**message), registry);
      if (!handled) PENWICK_ERROR("Error handling Chrome message: {}", handled.error().message());
    } catch (...) {
      // A broadcast or a reply that cannot be made fails that message alone; a broadcast's read
      // lock has gone with its frame.
      PENWICK_ERROR("Error handling Chrome message: {}", current_cause());
    }
  }

  PENWICK_INFO("Shutting down tabwick");
  server_task.abort();
  writer_task.abort();
  cleanup_socket();
  PENWICK_INFO("Tabwick stopped");
  co_return Result<void>{};
}

// The host could not start or end in order: said on standard error as a failure, and the socket
// goes as at every other end.
int report_thrown(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (...) {
    std::fprintf(stderr, "Error: %s\n", current_cause());
  }
  cleanup_socket();
  return 1;
}

int run() {
  // Large frames pass through blocks that are kept while traffic flows and given back once it
  // pauses; the thread that gives them back starts before the runtime's.
  blockcache::start_process_giving_back();
  enlarge_stdin_pipe();
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error_text(e.code()).c_str());
    return 101;
  } catch (const std::bad_alloc&) {
    std::fputs("Failed building the Runtime: out of memory\n", stderr);
    return 101;
  }
  // With the workers' stacks in place, address space is kept back for the small allocations of
  // the runtime, which cannot fail without ending the process, against a limit (ulimit -v) that
  // large frames would fill.
  blockcache::keep_headroom();

  // run_host runs on this thread: its blocking reads of standard input and its writes of
  // replies happen here, and its asynchronous waits resume here.
  asio::io_context main_thread;
  Result<void> result;
  std::exception_ptr thrown;
  try {
    asio::co_spawn(main_thread, run_host(*runtime),
                   [&result, &thrown](std::exception_ptr e, Result<void> r) {
                     thrown = e;
                     result = std::move(r);
                   });
    main_thread.run();
  } catch (...) {
    thrown = std::current_exception();
  }
  runtime->stop();
  (void)runtime.release();  // see Runtime::stop

  if (thrown) return report_thrown(thrown);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tabwick

int main() {
  return tabwick::run();
}

#endif  // TABWICK_RECORDS_ONLY
