// The holder's pidfile: its path, its text, and which processes count as our live holder.
// Stand-in holders are forks of this test program, so they run "our executable".
#include "input/holder_pidfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// A forked copy of this program that optionally leads its own session (as a holder
// does) and then waits to be killed.
pid_t fork_sleeper(bool own_session) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (own_session) setsid();
    char c = 'r';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  return pid;
}

// A different executable in a session of its own.
pid_t spawn_foreign_sleeper() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return pid;
}

bool still_running(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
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
  void write_pidfile(const std::string& text) { std::ofstream(path_) << text; }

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

TEST_F(HolderPidfile, OnlyOurOwnHolderCountsAsLive) {
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "no pidfile";

  pid_t holder = fork_sleeper(true);
  write_pidfile(" " + std::to_string(holder) + "\n");
  EXPECT_EQ(live_holder_pid(path_), holder);

  // The same pid through a link: a planted link never names a holder.
  std::string real = dir_ + "/elsewhere.pid";
  fs::rename(path_, real);
  fs::create_symlink(real, path_);
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "symlink";
  fs::remove(path_);

  write_pidfile(std::to_string(holder) + "\xff");
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "not UTF-8";

  stop(holder);

  // Our executable, but not a session leader: a run of the tool, not a holder.
  pid_t run = fork_sleeper(false);
  write_pidfile(std::to_string(run));
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "not a session leader";
  stop(run);

  pid_t foreign = spawn_foreign_sleeper();
  ASSERT_GT(foreign, 0);
  write_pidfile(std::to_string(foreign));
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "another executable";
  stop(foreign);
  EXPECT_EQ(live_holder_pid(path_), std::nullopt) << "dead process";
}

TEST_F(HolderPidfile, EndingSignalsOurHolderAndRemovesThePidfile) {
  pid_t holder = fork_sleeper(true);
  write_pidfile(std::to_string(holder));

  EXPECT_EQ(end_holder(path_), HolderEnd::Ended);

  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(HolderPidfile, EndingLeavesForeignAndStalePidfilesAlone) {
  // Nothing there: nothing created, nothing signalled.
  EXPECT_EQ(end_holder(path_), HolderEnd::None);
  EXPECT_FALSE(fs::exists(path_));

  // A live process that is not our holder keeps running and keeps its pidfile.
  pid_t foreign = spawn_foreign_sleeper();
  pid_t not_leader = fork_sleeper(false);
  for (pid_t pid : {foreign, not_leader}) {
    write_pidfile(std::to_string(pid));
    EXPECT_EQ(end_holder(path_), HolderEnd::Stale);
    EXPECT_TRUE(still_running(pid));
    EXPECT_TRUE(fs::exists(path_));
    stop(pid);
  }

  // A stale pidfile stays where it is; one naming no process at all is nothing.
  EXPECT_EQ(end_holder(path_), HolderEnd::Stale);
  EXPECT_TRUE(fs::exists(path_));
  write_pidfile("abc");
  EXPECT_EQ(end_holder(path_), HolderEnd::None);
}

TEST_F(HolderPidfile, OurHolderBehindAnotherUsersPidfileIsNotSignalled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the pidfile to another user";
  pid_t holder = fork_sleeper(true);
  write_pidfile(std::to_string(holder));
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(end_holder(path_), HolderEnd::None);
  EXPECT_TRUE(still_running(holder));
  stop(holder);
}

}  // namespace
}  // namespace paneweld
