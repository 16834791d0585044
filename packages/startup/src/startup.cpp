// Process start-up shared by both programs, run before main: the standard descriptors
// are always open (a closed one would be reused by the first file we open, and our
// output would land in it), and a write to a closed pipe fails instead of killing us.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) {
        dup2(opened, fd);
        close(opened);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace
