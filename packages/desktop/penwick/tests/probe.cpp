// A small program that sets up logging and logs a few records, for tests that need a fresh
// process. Usage: penwick_probe APP SCENARIO [ARGS...]
//   levels           one record per level; each argument evaluated is reported on stderr
//   multiline        a record holding line feeds between two plain ones
//   long BYTES       one record with a message of BYTES characters
//   twice            init, records, init again (QUARNE_LOG_LEVEL and XDG_CONFIG_HOME taken from
//                    PROBE_SECOND_LEVEL and PROBE_SECOND_XDG when set), records again
//   threads T N MAX  T threads log N records each: "<PROBE_TAG>t<thread> r<index> <padding>",
//                    the padding shorter than MAX
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "penwick/penwick.h"

namespace {

// Stands in for an argument with a cost; reports that it ran.
std::string_view evaluated(std::string_view what) {
  const std::string line = "evaluated " + std::string(what) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) std::abort();
  return what;
}

void log_levels(std::string_view round) {
  PENWICK_ERROR("{}{} record", round, evaluated("error"));
  PENWICK_WARN("{}{} record", round, evaluated("warn"));
  PENWICK_INFO("{}{} record", round, evaluated("info"));
  PENWICK_DEBUG("{}{} record", round, evaluated("debug"));
  PENWICK_TRACE("{}{} record", round, evaluated("trace"));
}

// Padding length of record `index`, spread over 0..max-1. Mirrored in init_logging_test.cpp.
size_t padding(size_t index, size_t max) {
  return (index * 389) % max;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string app = argv[1];
  const std::string_view scenario = argv[2];
  penwick::init_logging(app);

  if (scenario == "levels") {
    log_levels("");
  } else if (scenario == "multiline") {
    PENWICK_INFO("before");
    PENWICK_WARN("first\nsecond\n\nlast");
    PENWICK_INFO("after");
  } else if (scenario == "long" && argc == 4) {
    const std::string message(std::strtoul(argv[3], nullptr, 10), 'x');
    PENWICK_ERROR("{}", message);
    PENWICK_ERROR("short");
  } else if (scenario == "twice") {
    log_levels("first ");
    if (const char* level = std::getenv("PROBE_SECOND_LEVEL")) setenv("QUARNE_LOG_LEVEL", level, 1);
    if (const char* xdg = std::getenv("PROBE_SECOND_XDG")) setenv("XDG_CONFIG_HOME", xdg, 1);
    penwick::init_logging(app);
    log_levels("second ");
  } else if (scenario == "threads" && argc == 6) {
    const size_t threads = std::strtoul(argv[3], nullptr, 10);
    const size_t records = std::strtoul(argv[4], nullptr, 10);
    const size_t max = std::strtoul(argv[5], nullptr, 10);
    const char* tag_env = std::getenv("PROBE_TAG");
    const std::string tag = tag_env ? tag_env : "";
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&tag, t, records, max] {
        for (size_t i = 0; i < records; ++i)
          PENWICK_INFO("{}t{} r{} {}", tag, t, i, std::string(padding(i, max), 'p'));
      });
    }
    for (std::thread& worker : workers) worker.join();
  } else {
    return 2;
  }
  return 0;
}
