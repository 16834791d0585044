#include "input/holder_pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "env.h"
#include "input/timing.h"

namespace paneweld {

namespace {

// A pidfile is a handful of digits; anything much larger is not one.
constexpr size_t kMaxPidfileBytes = 4096;

// The pidfile's text, when it is a regular file of our own user read whole.
// A link or a file planted by another user never names our holder.
std::optional<std::string> read_pidfile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  while (ok) {
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxPidfileBytes) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok || !valid_utf8(text)) return std::nullopt;
  return text;
}

std::string proc_path(int32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + entry;
}

// The session id from /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...".
std::optional<long> session_of(int32_t pid) {
  FILE* f = std::fopen(proc_path(pid, "/stat").c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  std::string_view line(buf, n);
  size_t close_paren = line.rfind(')');  // the command name may hold ')' itself
  if (close_paren == std::string_view::npos) return std::nullopt;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(buf + close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4)
    return std::nullopt;
  return session;
}

// Whether `pid` is one of our holders: our user, our executable, its own session leader
// (the holder calls setsid). A reused pid of any other process fails one of these.
bool is_our_holder(int32_t pid) {
  struct stat proc = {}, theirs = {}, ours = {};
  if (stat(proc_path(pid, "").c_str(), &proc) != 0 || proc.st_uid != geteuid()) return false;
  if (stat(proc_path(pid, "/exe").c_str(), &theirs) != 0) return false;
  if (stat("/proc/self/exe", &ours) != 0) return false;
  if (theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino) return false;
  return session_of(pid) == pid;
}

// SIGTERM to our holder. Through a pidfd the check and the signal concern one process,
// even if the pid is reused in between. A failure to send is ignored.
void signal_holder(int32_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS && is_our_holder(pid)) kill(pid, SIGTERM);
    return;
  }
  if (is_our_holder(pid)) syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  close(pidfd);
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
  auto text = read_pidfile(path);
  if (!text) return std::nullopt;
  auto pid = parse_holder_pid(*text);
  if (!pid || kill(*pid, 0) != 0 || !is_our_holder(*pid)) return std::nullopt;
  return pid;
}

HolderEnd end_holder(const std::string& path) {
  auto pid = live_holder_pid(path);
  if (!pid) {
    auto text = read_pidfile(path);
    return text && parse_holder_pid(*text) ? HolderEnd::Stale : HolderEnd::None;
  }
  signal_holder(*pid);
  for (int check = 1; live_holder_pid(path); ++check) {
    if (check == HOLDER_WAIT_POLLS) break;
    pause_ms(HOLDER_WAIT_INTERVAL_MS);
  }
  unlink(path.c_str());
  return HolderEnd::Ended;
}

// Waits until a holder answers through the pidfile, at most HOLDER_WAIT_POLLS checks.
void wait_for_holder(const std::string& path) {
  for (int check = 1; !live_holder_pid(path); ++check) {
    if (check == HOLDER_WAIT_POLLS) break;
    pause_ms(HOLDER_WAIT_INTERVAL_MS);
  }
}

// Writes our pid to a fresh file renamed into place, so a link planted at the path is
// replaced rather than followed.
Result<void> write_holder_pidfile(const std::string& path) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errorchain::fail_errno(errno);
  mode_t mask = umask(0);
  umask(mask);
  const std::string text = std::to_string(getpid());
  int err = 0;
  if (fchmod(fd, 0666 & ~mask) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return errorchain::fail_errno(err);
  }
  return {};
}

// Removes the pidfile while it still names us: a run that gave up waiting for us may
// already have started the next holder, whose pidfile must stay.
void remove_holder_pidfile_if_ours(const std::string& path) {
  auto text = read_pidfile(path);
  if (text && parse_holder_pid(*text) == getpid()) unlink(path.c_str());
}

}  // namespace paneweld
