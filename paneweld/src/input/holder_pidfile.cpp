#include "input/holder_pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "env.h"
#include "input/timing.h"

namespace paneweld {

namespace {

// A pidfile is a handful of digits; anything much larger is not one.
constexpr size_t kMaxPidfileBytes = 4096;

constexpr off_t kHolderByte = 0;  // locked by the holder alone
constexpr off_t kOwnerByte = 1;   // locked by whoever may change what the path names

// A new holder waits this many intervals for others done with the pidfile: a holder told
// to go, one still starting, a run clearing a dead holder's file. Each of those takes at
// most a roundtrip or two, so this only bounds a compositor that stopped answering.
constexpr int kTakePolls = 500;

// Closes a descriptor when leaving the scope.
struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

// Opens the pidfile without following a link. Only a regular file of our own user will do:
// a link or a file planted by another user never names our holder.
Result<int> open_own_pidfile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errorchain::fail_errno(errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return errorchain::fail_errno(err);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return errorchain::fail(path + " is not a regular file of this user");
  }
  return fd;
}

// The pid the open pidfile names, when its whole text is UTF-8 and parses.
std::optional<int32_t> named_pid(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxPidfileBytes) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!valid_utf8(text)) return std::nullopt;
  return parse_holder_pid(text);
}

// Takes a write lock on [start, start + length) without waiting.
bool lock_bytes(int fd, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

// The process that holds a lock on `byte`, if another one does.
std::optional<pid_t> lock_owner(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
  return lock.l_pid;
}

// Whether the path still names the open file: a lock on a file that was removed or
// replaced since it was opened guards nothing.
bool path_names(const std::string& path, int fd) {
  struct stat at_path {
  }, open_file{};
  return lstat(path.c_str(), &at_path) == 0 && fstat(fd, &open_file) == 0 &&
         at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

// The holder of the open pidfile: the pid it names, alive and owning the holder's lock.
std::optional<int32_t> holder_of(int fd) {
  auto pid = named_pid(fd);
  if (!pid || kill(*pid, 0) != 0 || lock_owner(fd, kHolderByte) != *pid) return std::nullopt;
  return pid;
}

// SIGTERM to the holder. A pidfd names one process for good: when the lock is still that
// pid's after the pidfd was opened, the signal reaches the holder even if the pid is
// reused in between. A failure to send is ignored.
void signal_holder(int fd, int32_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS && holder_of(fd) == pid) kill(pid, SIGTERM);
    return;
  }
  if (holder_of(fd) == pid) syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  close(pidfd);
}

// The pidfile locked as the one process that may change what the path names, while no
// holder keeps it.
std::optional<LockedPidfile> take_unheld_pidfile(const std::string& path) {
  auto fd = open_own_pidfile(path, O_RDWR);
  if (!fd) return std::nullopt;
  LockedPidfile pidfile(*fd, path);
  if (!lock_bytes(*fd, kOwnerByte, 1) || !path_names(path, *fd) || lock_owner(*fd, kHolderByte))
    return std::nullopt;
  return pidfile;
}

}  // namespace

std::string holder_pidfile_path() {
  std::string path = runtime_dir() + "/paneweld-lmb";
  if (auto profile = env_utf8("QUARNE_PROFILE"); profile && !profile->empty())
    path += "-" + *profile;
  return path + ".pid";
}

std::optional<int32_t> parse_holder_pid(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < 2) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> live_holder_pid(const std::string& path) {
  auto fd = open_own_pidfile(path, O_RDONLY);
  if (!fd) return std::nullopt;
  FdCloser closer{*fd};
  return holder_of(*fd);
}

std::optional<EndedHolder> end_live_holder(const std::string& path) {
  std::optional<int32_t> pid;
  if (auto fd = open_own_pidfile(path, O_RDONLY)) {
    FdCloser closer{*fd};
    if ((pid = holder_of(*fd))) signal_holder(*fd, *pid);
  }
  if (!pid) return std::nullopt;
  EndedHolder ended{*pid, false};
  for (int check = 1; !ended.gone; ++check) {
    ended.gone = live_holder_pid(path) != *pid;
    if (ended.gone || check == HOLDER_WAIT_POLLS) break;
    pause_ms(HOLDER_WAIT_INTERVAL_MS);
  }
  // The holder removes its own pidfile after its release; one it left behind without a
  // holder keeping it goes here. Its press was released, so nothing is freed again.
  if (auto unheld = take_unheld_pidfile(path)) unheld->remove();
  return ended;
}

std::optional<LockedPidfile> take_dead_holders_pidfile(const std::string& path) {
  auto pidfile = take_unheld_pidfile(path);
  // A holder writes its pid only after its press; text naming no pid means no press.
  if (!pidfile || !named_pid(pidfile->fd())) return std::nullopt;
  return pidfile;
}

Result<std::optional<LockedPidfile>> take_pidfile_for_holder(const std::string& path,
                                                             std::optional<int32_t> leaving,
                                                             const std::atomic<bool>& stop) {
  for (int poll = 1;; ++poll) {
    if (stop.load()) return std::nullopt;
    auto fd = open_own_pidfile(path, O_RDWR | O_CREAT);
    if (!fd) return std::unexpected(std::move(fd.error()));
    LockedPidfile pidfile(*fd, path);
    const bool locked = lock_bytes(*fd, kHolderByte, 2);
    const int err = errno;
    if (locked) {
      if (path_names(path, *fd)) return pidfile;
      // Removed or replaced between our open and our lock: try the path again.
    } else if (err != EACCES && err != EAGAIN) {
      return errorchain::fail_errno(err);
    } else if (auto holder = holder_of(*fd); holder && holder != leaving) {
      return std::nullopt;  // another holder already holds the button
    }
    if (poll == kTakePolls) return errorchain::fail(path + " is kept locked by another process");
    pause_ms(HOLDER_WAIT_INTERVAL_MS);
  }
}

LockedPidfile::LockedPidfile(LockedPidfile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

LockedPidfile& LockedPidfile::operator=(LockedPidfile&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(path_, other.path_);
  return *this;
}

LockedPidfile::~LockedPidfile() {
  if (fd_ >= 0) close(fd_);
}

Result<void> LockedPidfile::write_pid() const {
  const std::string text = std::to_string(getpid());
  if (ftruncate(fd_, 0) != 0) return errorchain::fail_errno(errno);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno != EINTR) return errorchain::fail_errno(errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  return {};
}

void LockedPidfile::remove() const {
  if (path_names(path_, fd_)) unlink(path_.c_str());
}

}  // namespace paneweld
