// Test side of the fake compositor: starts it on a scenario in a private runtime
// directory, points this process's WAYLAND_DISPLAY and XDG_RUNTIME_DIR at it, and stops
// it again by process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fake {

class FakeCompositor {
 public:
  // `scenario` is the text of a scenario file (see the area files for the directives).
  explicit FakeCompositor(const std::string& scenario, const std::string& socket = "wayland-fake") {
    char tmpl[] = "/tmp/paneweld-fake-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ + "/scenario") << scenario;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = executable();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      execl(program.c_str(), program.c_str(), socket.c_str(), (dir_ + "/scenario").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    if (wait_for("ready").empty()) throw std::runtime_error("fake compositor did not start");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    unsetenv("WAYLAND_SOCKET");
  }

  ~FakeCompositor() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
    std::filesystem::remove_all(dir_);
  }

  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  const std::string& runtime_dir() const { return dir_; }

  // Everything the compositor reported so far, one line per event.
  std::string log() {
    drain(0);
    return log_;
  }

  // Waits up to 5 s for a line containing `text`; returns that line, or "" on timeout.
  std::string wait_for(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      size_t at = log_.find(text);
      if (at != std::string::npos) {
        size_t start = log_.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return log_.substr(start, log_.find('\n', at) - start);
      }
      drain(10);
    }
    return "";
  }

 private:
  // FAKE_COMPOSITOR when the build defines it, else the one in $BUILD_DIR, which ctest
  // sets for every gtest.
  static std::string executable() {
#ifdef FAKE_COMPOSITOR
    return FAKE_COMPOSITOR;
#else
    const char* build = std::getenv("BUILD_DIR");
    return std::string(build ? build : "build") + "/paneweld/tests/paneweld_fake_compositor";
#endif
  }

  void drain(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return;
      log_.append(buf, static_cast<size_t>(n));
      timeout_ms = 0;
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string log_;
};

}  // namespace fake
