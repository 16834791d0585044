// The holder's pidfile: its path, its text, and which processes it lets a run act on.
// Stand-in holders are forks of this test that take the pidfile as a holder does.
#include "input/holder_pidfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace paneweld {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::atomic<bool> kNoStop{false};

// A forked copy of this program: it runs `body`, reports the letter `body` returns, and
// stays until it is killed.
struct Child {
  pid_t pid = -1;
  int report_fd = -1;

  char report() {
    char c = '?';
    if (report_fd >= 0 && read(report_fd, &c, 1) != 1) c = '?';
    close(report_fd);
    report_fd = -1;
    return c;
  }
};

Child start_child(const std::function<char()>& body, int close_in_child = -1) {
  int report[2];
  if (pipe(report) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (close_in_child >= 0) close(close_in_child);
    char c = body();
    (void)!write(report[1], &c, 1);
    for (;;) pause();
  }
  close(report[1]);
  return Child{pid, report[0]};
}

// What a holder does with its pidfile: take it, write its pid, and keep both.
char take_as_holder(const std::string& path) {
  static std::optional<LockedPidfile> kept;  // with its lock, until the process ends
  auto taken = take_pidfile_for_holder(path, std::nullopt, kNoStop);
  if (!taken) return 'E';
  if (!*taken) return 'N';
  if (!(*taken)->write_pid()) return 'W';
  kept.emplace(std::move(**taken));
  return 'H';
}

struct Started {
  pid_t pid;
  char report;
};

Started fork_holder(const std::string& path) {
  Child child = start_child([&path] { return take_as_holder(path); });
  return {child.pid, child.report()};
}

// A process of ours that holds no lock, in a session of its own like a holder's.
Started fork_sleeper() {
  Child child = start_child([] {
    setsid();
    return 'S';
  });
  return {child.pid, child.report()};
}

bool still_running(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void stop(const Started& child) {
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
}

std::string read_file(const std::string& path) {
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

class HolderPidfile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/holder-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    runtime_.emplace("XDG_RUNTIME_DIR", dir_.c_str());
    profile_.emplace("QUARNE_PROFILE", nullptr);
    path_ = holder_pidfile_path();
  }
  void TearDown() override {
    runtime_.reset();
    profile_.reset();
    fs::remove_all(dir_);
  }
  // Rewrites the text in place, as the same file: a holder's lock on it stays.
  void write_pidfile(const std::string& text) {
    std::ofstream(path_, std::ios::in | std::ios::out | std::ios::trunc) << text;
  }

  std::string dir_;
  std::string path_;
  std::optional<ScopedEnv> runtime_;
  std::optional<ScopedEnv> profile_;
};

TEST(HolderPath, DirectoryAndProfileFromTheEnvironment) {
  struct Case {
    const char* runtime;
    const char* profile;
    const char* want;
  } cases[] = {
      {"/run/user/1000", nullptr, "/run/user/1000/paneweld-lmb.pid"},
      {"/run/user/1000", "work", "/run/user/1000/paneweld-lmb-work.pid"},
      {"/run/user/1000", "", "/run/user/1000/paneweld-lmb.pid"},
      {"/run/user/1000", "\xff", "/run/user/1000/paneweld-lmb.pid"},
      {nullptr, nullptr, "/tmp/paneweld-lmb.pid"},
      {"/run/\xc3", "work", "/tmp/paneweld-lmb-work.pid"},
      {"", nullptr, "/paneweld-lmb.pid"},
  };
  for (const Case& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv profile("QUARNE_PROFILE", c.profile);
    EXPECT_EQ(holder_pidfile_path(), c.want);
  }
}

TEST(HolderPath, PidfileTextIsATrimmedSigned32BitNumberOfAtLeastTwo) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0", std::nullopt},
      {"1", std::nullopt},
      {"-5", std::nullopt},
      {"2", 2},
      {" 1234 \n", 1234},
      {"\t+42\r\n", 42},
      {"+-3", std::nullopt},
      {"12 34", std::nullopt},
      {"12a", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_holder_pid(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(HolderPidfile, AHolderCreatesItsPidfileAndWritesJustItsPid) {
  mode_t mask = umask(027);
  auto taken = take_pidfile_for_holder(path_, std::nullopt, kNoStop);
  umask(mask);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(read_file(path_), "") << "nothing names the holder before its press";
  ASSERT_TRUE((*taken)->write_pid());
  EXPECT_EQ(read_file(path_), std::to_string(getpid()));
  EXPECT_EQ(fs::status(path_).permissions(), static_cast<fs::perms>(0640));
  (*taken)->remove();
  EXPECT_FALSE(fs::exists(path_));

  // Told to stop before it got the file: nothing is taken or created.
  const std::atomic<bool> stopped{true};
  taken = take_pidfile_for_holder(path_, std::nullopt, stopped);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(HolderPidfile, OnlyTheLockOwnerThePidfileNamesIsLive) {
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "no pidfile";

  Started holder = fork_holder(path_);
  ASSERT_EQ(holder.report, 'H');
  EXPECT_EQ(read_file(path_), std::to_string(holder.pid));
  EXPECT_EQ(live_holder_pid(path_), holder.pid);
  write_pidfile(" " + std::to_string(holder.pid) + "\n");
  EXPECT_EQ(live_holder_pid(path_), holder.pid) << "trimmed";
  write_pidfile(std::to_string(holder.pid) + "\xff");
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "not UTF-8";

  // The lock is the holder's, but the pidfile names another live process of ours.
  Started sleeper = fork_sleeper();
  write_pidfile(std::to_string(sleeper.pid));
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "named process holds no lock";

  // The holder's pidfile through a link: a planted link never names a holder.
  write_pidfile(std::to_string(holder.pid));
  std::string real = dir_ + "/elsewhere.pid";
  fs::rename(path_, real);
  fs::create_symlink(real, path_);
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "symlink";
  fs::remove(path_);
  fs::rename(real, path_);

  // Killed: its pid, or a reused one, is no holder without the lock.
  stop(holder);
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "dead holder";
  write_pidfile(std::to_string(sleeper.pid));
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "reused pid";
  stop(sleeper);
}

TEST_F(HolderPidfile, EndingSignalsTheHolderAndRemovesItsPidfile) {
  Started holder = fork_holder(path_);
  ASSERT_EQ(holder.report, 'H');

  auto ended = end_live_holder(path_);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->pid, holder.pid);
  EXPECT_TRUE(ended->gone);

  int status = 0;
  ASSERT_EQ(waitpid(holder.pid, &status, 0), holder.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(HolderPidfile, EndingSignalsNoOneTheLockDoesNotProveAHolder) {
  EXPECT_FALSE(end_live_holder(path_));
  EXPECT_FALSE(fs::exists(path_)) << "nothing created";

  // A reused pid: a live process of ours in its own session, no lock.
  Started sleeper = fork_sleeper();
  write_pidfile(std::to_string(sleeper.pid));
  EXPECT_FALSE(end_live_holder(path_));
  EXPECT_TRUE(still_running(sleeper.pid));
  EXPECT_EQ(read_file(path_), std::to_string(sleeper.pid)) << "ending leaves it to the caller";

  // A holder keeps the lock while the pidfile names another process.
  Started holder = fork_holder(path_);
  ASSERT_EQ(holder.report, 'H');
  write_pidfile(std::to_string(sleeper.pid));
  EXPECT_FALSE(end_live_holder(path_));
  EXPECT_TRUE(still_running(sleeper.pid));
  EXPECT_TRUE(still_running(holder.pid));
  stop(holder);
  stop(sleeper);
}

TEST_F(HolderPidfile, ADeadHoldersPidfileIsTakenByOneRunAlone) {
  Started holder = fork_holder(path_);
  ASSERT_EQ(holder.report, 'H');
  EXPECT_FALSE(take_dead_holders_pidfile(path_)) << "live holder";
  stop(holder);

  auto dead = take_dead_holders_pidfile(path_);
  ASSERT_TRUE(dead);
  // Meanwhile no other run gets it.
  Child other_run = start_child([this] { return take_dead_holders_pidfile(path_) ? 'T' : 'N'; });
  EXPECT_EQ(other_run.report(), 'N');
  stop({other_run.pid, 0});
  dead->remove();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(take_dead_holders_pidfile(path_)) << "freed once";

  // Text that names no pid holds no press, and a link is never ours: both stay.
  write_pidfile("abc");
  EXPECT_FALSE(take_dead_holders_pidfile(path_));
  EXPECT_EQ(read_file(path_), "abc");
  fs::remove(path_);
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "1234";
  fs::create_symlink(victim, path_);
  EXPECT_FALSE(take_dead_holders_pidfile(path_));
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(HolderPidfile, OfHoldersStartedTogetherOneTakesThePidfile) {
  constexpr int kHolders = 6;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<Child> holders;
  for (int i = 0; i < kHolders; ++i)
    holders.push_back(start_child(
        [&] {
          char c;
          (void)!read(go[0], &c, 1);  // all start at once, when the pipe closes
          return take_as_holder(path_);
        },
        go[1]));
  close(go[0]);
  close(go[1]);
  std::string reports;
  pid_t winner = -1;
  for (Child& h : holders) {
    reports += h.report();
    if (reports.back() == 'H') winner = h.pid;
  }
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 'H'), 1) << reports;
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 'N'), kHolders - 1) << reports;
  EXPECT_EQ(live_holder_pid(path_), winner);
  for (const Child& h : holders) stop({h.pid, 0});
}

TEST_F(HolderPidfile, ANewHolderWaitsForTheOneToldToGo) {
  Started leaving = fork_holder(path_);
  ASSERT_EQ(leaving.report, 'H');
  // Any other live holder already holds the button.
  auto taken = take_pidfile_for_holder(path_, std::nullopt, kNoStop);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);

  // The one told to go is waited for, a bounded time: here it never goes.
  taken = take_pidfile_for_holder(path_, leaving.pid, kNoStop);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().join(), path_ + " is kept locked by another process");

  // It goes while we wait.
  std::thread letting_go([&] { stop(leaving); });
  taken = take_pidfile_for_holder(path_, leaving.pid, kNoStop);
  letting_go.join();
  ASSERT_TRUE(taken && *taken);
}

TEST_F(HolderPidfile, AHolderNeverFollowsALinkAtThePath) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, path_);
  auto taken = take_pidfile_for_holder(path_, std::nullopt, kNoStop);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().join(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(HolderPidfile, AnotherUsersPidfileIsNeverActedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the pidfile to another user";
  Started holder = fork_holder(path_);
  ASSERT_EQ(holder.report, 'H');
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(live_holder_pid(path_), std::nullopt);
  EXPECT_FALSE(end_live_holder(path_));
  EXPECT_TRUE(still_running(holder.pid));
  stop(holder);

  EXPECT_FALSE(take_dead_holders_pidfile(path_));
  auto taken = take_pidfile_for_holder(path_, std::nullopt, kNoStop);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().join(), path_ + " is not a regular file of this user");
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace paneweld
