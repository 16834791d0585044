#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "input/keymap_file.h"
#include "no_memfd.h"

namespace paneweld {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process and returns what it reports: "" when all went well.
std::string in_child(const std::function<std::string()>& body, bool without_memfd) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (without_memfd) {
      if (!block_memfd_create()) _exit(3);
    }
    std::string report = body();
    (void)!write(pipe_fds[1], report.data(), report.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed with status " + std::to_string(status);
  return report;
}

// "" when `fd` holds exactly `expected` and is an anonymous or unlinked file.
std::string check_content(int fd, const std::string& expected, mode_t mode) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "fstat failed";
  if (st.st_nlink != 0) return "the file still has a name";
  if ((st.st_mode & 0777) != mode) return "mode " + std::to_string(st.st_mode & 0777);
  std::string content(static_cast<size_t>(st.st_size), '\0');
  if (pread(fd, content.data(), content.size(), 0) != st.st_size) return "short read";
  if (content != expected) return "content differs: " + content;
  return "";
}

class KeymapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/paneweld-keymap-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(KeymapFile, AnonymousMemoryFileHoldsTheTextAndANul) {
  std::string report = in_child(
      [] {
        auto fd = write_keymap_file("xkb_keymap {};\n");
        if (!fd) return fd.error().join();
        char link[256] = {};
        std::string self = "/proc/self/fd/" + std::to_string(*fd);
        (void)!readlink(self.c_str(), link, sizeof link - 1);
        if (std::string(link).rfind("/memfd:paneweld-keymap", 0) != 0)
          return "not the named memfd: " + std::string(link);
        return check_content(*fd, std::string("xkb_keymap {};\n\0", 16), 0777);
      },
      false);
  EXPECT_EQ(report, "");
}

TEST_F(KeymapFile, FallbackFileIsExclusiveOwnerOnlyAndUnlinkedAtOnce) {
  std::string dir = dir_;
  std::string report = in_child(
      [dir] {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        umask(0);
        auto fd = write_keymap_file("abc");
        if (!fd) return fd.error().join();
        if (!fs::is_empty(dir)) return std::string("the fallback file was left behind");
        return check_content(*fd, std::string("abc\0", 4), 0600);
      },
      true);
  EXPECT_EQ(report, "");
}

TEST_F(KeymapFile, FallbackGoesToTmpWithoutRuntimeDirectory) {
  std::string report = in_child(
      [] {
        unsetenv("XDG_RUNTIME_DIR");
        std::string path = "/tmp/paneweld-keymap-" + std::to_string(getpid());
        auto fd = write_keymap_file("abc");
        if (!fd) return fd.error().join();
        if (fs::exists(fs::symlink_status(path))) return path + " was left behind";
        return check_content(*fd, std::string("abc\0", 4), 0600);
      },
      true);
  EXPECT_EQ(report, "");
}

TEST_F(KeymapFile, FallbackNeverOpensWhatIsAlreadyThere) {
  std::string dir = dir_;
  std::string report = in_child(
      [dir] {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        std::string path = dir + "/paneweld-keymap-" + std::to_string(getpid());
        std::string target = dir + "/target";
        std::string out;
        // A planted link, dangling or not, and a planted file.
        for (int round = 0; round < 3; ++round) {
          fs::remove(path);
          if (round == 0) fs::create_symlink(target, path);
          if (round == 1) {
            FILE* f = fopen(target.c_str(), "w");
            fputs("keep", f);
            fclose(f);
            fs::create_symlink(target, path);
          }
          if (round == 2) fs::copy_file(target, path);
          auto fd = write_keymap_file("abc");
          if (fd) return "round " + std::to_string(round) + ": opened a planted path";
          out += fd.error().join() + "\n";
        }
        FILE* f = fopen(target.c_str(), "r");
        char buf[16] = {};
        (void)!fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        if (std::string(buf) != "keep") return std::string("the link target was written");
        std::string want = "failed to create keymap fallback file: File exists (os error 17)\n";
        return out == want + want + want ? "" : out;
      },
      true);
  EXPECT_EQ(report, "");
}

TEST_F(KeymapFile, FallbackFailureNamesTheFileAndTheCause) {
  std::string dir = dir_ + "/missing";
  std::string report = in_child(
      [dir] {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        auto fd = write_keymap_file("abc");
        return fd ? std::string("created a file in a missing directory") : fd.error().join();
      },
      true);
  EXPECT_EQ(report,
            "failed to create keymap fallback file: No such file or directory (os error 2)");
}

TEST_F(KeymapFile, WriteFailureIsReportedAndTheDescriptorClosed) {
  std::string report = in_child(
      [] {
        // Two bytes fit, the third write fails.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{2, 2};
        setrlimit(RLIMIT_FSIZE, &limit);
        int next_fd = dup(0);
        close(next_fd);
        auto fd = write_keymap_file("abc");
        if (fd) return std::string("writing past the file size limit succeeded");
        int probe = dup(0);
        close(probe);
        if (probe != next_fd) return std::string("descriptor leaked");
        return fd.error().join();
      },
      false);
  EXPECT_EQ(report, "failed to write keymap: File too large (os error 27)");
}

}  // namespace
}  // namespace paneweld
