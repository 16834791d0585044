// init_logging end to end: each case runs penwick_probe in a fresh process with a controlled
// environment, working directory and umask, then checks the log file, stderr and stdout.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The whole setup of one probe run; env is the child's entire environment, since execve gets only
// these entries.
struct Launch {
  Launch(std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : args(std::move(args)), env(std::move(env)) {}

  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::string cwd;
  mode_t umask = 022;
  // Tests that need a different executable path replace this with a copy made by copy_probe.
  std::string exe = PENWICK_PROBE;
};

struct Child {
  pid_t pid;
  int out;
  int err;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Builds argv and envp before fork so the child only redirects, sets umask, changes directory and
// execs; exit 126 means chdir failed and 127 means execve failed.
Child spawn(const Launch& launch) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the probe; only the dup2 copies on fds 1 and 2 survive
  // execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> strings = {launch.exe};
  strings.insert(strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // The char pointers point into `strings` and `env_strings`, which must stay alive until execve
  // in the child.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : launch.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::umask(launch.umask);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    ::execve(launch.exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed its write ends above, so a read returns 0 once the child and its copies have
  // exited.
  return {pid, out[0], err[0]};
}

// Drains stdout and stderr together with poll so the child never blocks on a full pipe, then reaps
// it.
Outcome finish(Child child) {
  Outcome run;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // A failed poll, for instance one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Closed streams have fd -1, which poll ignores; revents 0 means this stream has nothing
      // yet.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // Setting -1 both marks the stream done and makes later poll calls skip it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status;
  ::waitpid(child.pid, &status, 0);
  // A child killed by a signal leaves status at its default of -1.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

Outcome run_probe(const Launch& launch) {
  return finish(spawn(launch));
}

// mkdtemp makes a fresh, uniquely named directory; the destructor removes it with all its
// contents.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/penwick-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins a relative path under the directory, for example dir / "Quarne/logs".
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission and special bits only; returns 0 when stat fails, so a missing path never
// matches an expected mode.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Replaces every '@'; pos skips past the inserted text so an '@' inside `dir` is not replaced
// again.
std::string replace_at(std::string text, const std::string& dir) {
  for (size_t pos = text.find('@'); pos != std::string::npos; pos = text.find('@', pos)) {
    text.replace(pos, 1, dir);
    pos += dir.size();
  }
  return text;
}

// Text after the last line feed is not returned but is reported as a failure.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "log does not end with a line feed";
  return lines;
}

// The application name is fixed as tabwick; group 2 is the level and group 3 the message.
const std::regex LINE(
    R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (ERROR|WARN|INFO|DEBUG|TRACE) tabwick\] (.*))");

// The log's records as "LEVEL message", each line checked against the layout.
std::vector<std::string> records(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(log)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, LINE)) << "bad line: " << line;
    // A line that does not match leaves m empty and is skipped after the failure above.
    if (!m.empty()) out.push_back(m[2].str() + " " + m[3].str());
  }
  return out;
}

// Relative to the config base; the Velde edition uses its own directory name.
const std::string LOG = "Quarne/logs/tabwick.log";
const std::string VELDE_LOG = "Quarne Velde/logs/tabwick.log";

// "evaluated <level>" for the first `count` levels, as the probe reports them.
std::string evaluated(size_t count) {
  static const char* names[] = {"error", "warn", "info", "debug", "trace"};
  std::string out;
  for (size_t i = 0; i < count; ++i) out += std::string("evaluated ") + names[i] + "\n";
  return out;
}

// For example level_records(2, "first ") gives {"ERROR first error record", "WARN first warn
// record"}.
std::vector<std::string> level_records(size_t count, const std::string& prefix = "") {
  static const char* levels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  static const char* names[] = {"error", "warn", "info", "debug", "trace"};
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back(std::string(levels[i]) + " " + prefix + names[i] + " record");
  return out;
}

// The probe copied under a directory whose name holds "Quarne Velde" (or another spelling).
std::string copy_probe(const TempDir& dir, const std::string& edition_dir) {
  // The copy runs as <dir>/opt/<edition_dir>/bin/tabwick; owner_all gives it mode 0700 so it can
  // be executed.
  const std::string bin = dir / ("opt/" + edition_dir + "/bin");
  fs::create_directories(bin);
  const std::string exe = bin + "/tabwick";
  fs::copy_file(PENWICK_PROBE, exe);
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

// Unparsable values fall back to Info, or Debug for Velde, and Velde caps TRACE at DEBUG; for
// example " debug" on Velde fails to parse and gets Debug's 4 records.
TEST(InitLogging, LevelFromEnvironmentAndEdition) {
  struct Row {
    std::optional<std::string> value;
    bool velde;
    size_t passed;            // records of the first `passed` levels are written
    // Empty when DEBUG is filtered out, because the initialised line is logged at DEBUG.
    std::string initialized;  // level named by "Logging initialized", if written
  };
  const Row rows[] = {
      {std::nullopt, false, 3, ""}, {std::nullopt, true, 4, "DEBUG"},
      {"trace", false, 5, "TRACE"}, {"TRACE", false, 5, "TRACE"},
      {"trace", true, 4, "DEBUG"},  {"debug", false, 4, "DEBUG"},
      {"Debug", false, 4, "DEBUG"}, {"DEBUG", false, 4, "DEBUG"},
      {"dEbUg", false, 4, "DEBUG"}, {" debug", false, 3, ""},
      {"debug\n", false, 3, ""},    {"", false, 3, ""},
      {"verbose", false, 3, ""},    {"\xff", false, 3, ""},
      {" debug", true, 4, "DEBUG"}, {"warn", true, 2, ""},
      {"Info", true, 3, ""},        {"error", false, 1, ""},
      {"off", false, 0, ""},        {"OFF", true, 0, ""},
  };
  TempDir dir;
  const std::string velde_exe = copy_probe(dir, "Quarne Velde");
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE("QUARNE_LOG_LEVEL=\"" + row.value.value_or("<unset>") +
                 (row.velde ? "\" velde" : "\" standard"));
    // A separate base per row keeps each row's log free of earlier rows' lines.
    const std::string config = dir / ("config" + std::to_string(index++));
    // The first argument names the application, so the log is tabwick.log.
    Launch launch({"tabwick", "levels"}, {{"XDG_CONFIG_HOME", config}});
    if (row.value) launch.env["QUARNE_LOG_LEVEL"] = *row.value;
    if (row.velde) launch.exe = velde_exe;
    const Outcome result = run_probe(launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Arguments of filtered records are never evaluated.
    EXPECT_EQ(result.err, evaluated(row.passed));

    const std::string log_path = config + "/" + (row.velde ? VELDE_LOG : LOG);
    ASSERT_TRUE(fs::is_regular_file(log_path));
    std::vector<std::string> expected;
    if (!row.initialized.empty())
      expected.push_back("DEBUG Logging initialized (level: " + row.initialized + ")");
    for (const std::string& line : level_records(row.passed)) expected.push_back(line);
    EXPECT_THAT(records(read_file(log_path)), ElementsAreArray(expected));
  }
}

// Lowercase "quarne velde" does not match the edition name, so the standard edition's Info level
// and directory apply.
TEST(InitLogging, EditionMatchIsCaseSensitive) {
  TempDir dir;
  Launch launch({"tabwick", "levels"}, {{"XDG_CONFIG_HOME", dir / "config"}});
  launch.exe = copy_probe(dir, "quarne velde");
  const Outcome result = run_probe(launch);
  EXPECT_EQ(result.err, evaluated(3));
  EXPECT_THAT(records(read_file(dir / ("config/" + LOG))), ElementsAreArray(level_records(3)));
  EXPECT_FALSE(fs::exists(dir / "config/Quarne Velde"));
}

TEST(InitLogging, LineLayout) {
  TempDir dir;
  // An unusual zone shows that the stamp is local time, not UTC.
  const time_t before = ::time(nullptr);
  const Outcome result =
      run_probe({{"tabwick", "levels"}, {{"XDG_CONFIG_HOME", dir.path()}, {"TZ", "PWK-05:30"}}});
  const time_t after = ::time(nullptr);
  ASSERT_EQ(result.status, 0);
  const std::vector<std::string> lines = split_lines(read_file(dir / LOG));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> allowed;
  // Every second from before to after is accepted, because the run may cross a second boundary.
  for (time_t t = before; t <= after; ++t) {
    const time_t shifted = t + 5 * 3600 + 30 * 60;
    struct tm tm;
    ::gmtime_r(&shifted, &tm);
    char stamp[32];
    ::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S ", &tm);
    allowed.push_back(stamp);
  }
  // 21 is the length of "[YYYY-MM-DD HH:MM:SS ".
  const std::string stamp = lines[0].substr(0, 21);
  EXPECT_THAT(allowed, ::testing::Contains(stamp));
  // The level is not padded: ERROR and INFO prefixes differ in length by one.
  EXPECT_EQ(lines[0], stamp + "ERROR tabwick] error record");
  EXPECT_EQ(lines[1].substr(21), "WARN tabwick] warn record");
  EXPECT_EQ(lines[2].substr(21), "INFO tabwick] info record");
}

TEST(InitLogging, ApplicationNameNamesFileAndLines) {
  TempDir dir;
  const Outcome result = run_probe({{"notes-app", "levels"}, {{"XDG_CONFIG_HOME", dir.path()}}});
  ASSERT_EQ(result.status, 0);
  const std::vector<std::string> lines = split_lines(read_file(dir / "Quarne/logs/notes-app.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(21), "ERROR notes-app] error record");
}

// An empty or invalid XDG_CONFIG_HOME falls back to HOME/.config; relative bases resolve against
// the working directory, so an empty HOME gives ./.config.
TEST(InitLogging, ConfigBase) {
  struct Row {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string log;  // '@' stands for the test directory, which is also the working directory
  };
  const Row rows[] = {
      {"@/x", std::nullopt, "@/x/" + LOG},          {"@/x", "@/home", "@/x/" + LOG},
      {"@/slash/", std::nullopt, "@/slash/" + LOG}, {"", "@/home/u", "@/home/u/.config/" + LOG},
      {"rel/cfg", "@/home", "@/rel/cfg/" + LOG},    {std::nullopt, "", "@/.config/" + LOG},
      {"\xff", "@/h", "@/h/.config/" + LOG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("XDG_CONFIG_HOME=" + row.xdg.value_or("<unset>") +
                 " HOME=" + row.home.value_or("<unset>"));
    TempDir dir;
    Launch launch({"tabwick", "levels"});
    launch.cwd = dir.path();
    if (row.xdg) launch.env["XDG_CONFIG_HOME"] = replace_at(*row.xdg, dir.path());
    if (row.home) launch.env["HOME"] = replace_at(*row.home, dir.path());
    const Outcome result = run_probe(launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, evaluated(3));
    EXPECT_THAT(records(read_file(replace_at(row.log, dir.path()))),
                ElementsAreArray(level_records(3)));
  }
}

TEST(InitLogging, NoConfigBaseCreatesNothing) {
  // Both an unset HOME and one that is not valid UTF-8 count as missing; an empty XDG_CONFIG_HOME
  // counts as unset.
  const std::optional<std::string> homes[] = {std::nullopt, "\xff"};
  for (const std::optional<std::string>& home : homes) {
    TempDir dir;
    Launch launch({"tabwick", "levels"}, {{"XDG_CONFIG_HOME", ""}});
    launch.cwd = dir.path();
    if (home) launch.env["HOME"] = *home;
    const Outcome result = run_probe(launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // No "evaluated" lines: without a logger every record is dropped unformatted.
    EXPECT_EQ(result.err,
              "Failed to initialize logging: neither XDG_CONFIG_HOME nor HOME is set\n");
    // Setup stops before making any directory, so the working directory stays empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(InitLogging, SetUpFailuresReportTheSystemError) {
  struct Row {
    std::string name;
    std::string prepare;  // a path under '@' made before the run: "f:" file, "d:" directory
    std::string error;
  };
  // A file in the way makes mkdir fail with ENOTDIR; an existing non-directory gives EEXIST;
  // opening a directory for writing gives EISDIR.
  const Row rows[] = {
      {"config base is a file", "f:@/config", "Not a directory (os error 20)"},
      {"ancestor is a file", "f:@/config/Quarne", "Not a directory (os error 20)"},
      {"log directory is a file", "f:@/config/Quarne/logs", "File exists (os error 17)"},
      {"log file is a directory", "d:@/config/Quarne/logs/tabwick.log",
       "Is a directory (os error 21)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = replace_at(row.prepare.substr(2), dir.path());
    fs::create_directories(fs::path(path).parent_path());
    if (row.prepare[0] == 'f')
      write_file(path, "");
    else
      fs::create_directory(path);
    const Outcome result =
        run_probe({{"tabwick", "levels"}, {{"XDG_CONFIG_HOME", dir / "config"}}});
    // A logging setup failure is only reported; the probe still exits with 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Failed to initialize logging: " + row.error + "\n");
  }
}

TEST(InitLogging, ModesFollowTheUmask) {
  struct Row {
    mode_t umask;
    mode_t dir_mode;
    mode_t file_mode;
  };
  // Modes are 0777 or 0666 less the umask; for example, 022 gives 0755 for directories and 0644
  // for the file.
  for (const Row row : {Row{022, 0755, 0644}, Row{027, 0750, 0640}, Row{0, 0777, 0666}}) {
    SCOPED_TRACE("umask " + std::to_string(row.umask));
    TempDir dir;
    // An existing ancestor keeps its mode; every missing one is made.
    fs::create_directory(dir / "keep");
    ::chmod((dir / "keep").c_str(), 0701);
    const std::string base = dir / "keep/a/b";
    Launch launch({"tabwick", "levels"}, {{"XDG_CONFIG_HOME", base}});
    launch.umask = row.umask;
    const Outcome result = run_probe(launch);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(mode_of(dir / "keep"), 0701u);
    // "/.." is keep/a, the first missing ancestor, so it is made with the umask mode too.
    for (const char* made : {"/..", "", "/Quarne", "/Quarne/logs"})
      EXPECT_EQ(mode_of(base + made), row.dir_mode) << made;
    EXPECT_EQ(mode_of(base + "/" + LOG), row.file_mode);
  }
}

// The file is opened for append without truncation, and the create mode applies only to new files,
// so 0600 survives two runs.
TEST(InitLogging, ExistingFileKeepsContentAndMode) {
  TempDir dir;
  fs::create_directories(dir / "Quarne/logs");
  write_file(dir / LOG, "earlier line\n");
  ::chmod((dir / LOG).c_str(), 0600);
  const Launch launch({"tabwick", "levels"}, {{"XDG_CONFIG_HOME", dir.path()}});
  ASSERT_EQ(run_probe(launch).status, 0);
  ASSERT_EQ(run_probe(launch).status, 0);
  const std::string log = read_file(dir / LOG);
  ASSERT_TRUE(log.starts_with("earlier line\n"));
  std::vector<std::string> expected = level_records(3);
  for (const std::string& line : level_records(3)) expected.push_back(line);
  // 13 is the length of "earlier line\n"; the two runs add three records each.
  EXPECT_THAT(records(log.substr(13)), ElementsAreArray(expected));
  EXPECT_EQ(mode_of(dir / LOG), 0600u);
}

// Line feeds in a message are written as they are, so continuation lines carry no stamp or level.
TEST(InitLogging, MultiLineMessageKeepsItsLineFeeds) {
  TempDir dir;
  ASSERT_EQ(run_probe({{"tabwick", "multiline"}, {{"XDG_CONFIG_HOME", dir.path()}}}).status, 0);
  const std::vector<std::string> lines = split_lines(read_file(dir / LOG));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with(" INFO tabwick] before"));
  EXPECT_TRUE(lines[1].ends_with(" WARN tabwick] first"));
  EXPECT_EQ(lines[2], "second");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "last");
  EXPECT_TRUE(lines[5].ends_with(" INFO tabwick] after"));
}

// 987 plus the 36-byte prefix "[stamp ERROR tabwick] " plus the line feed is exactly 1024; 988
// needs a second write.
TEST(InitLogging, RecordsLongerThanTheBufferStayWhole) {
  // 987 makes a line of exactly 1024 bytes.
  for (const size_t size : {987u, 988u, 2048u, 5000u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    ASSERT_EQ(
        run_probe({{"tabwick", "long", std::to_string(size)}, {{"XDG_CONFIG_HOME", dir.path()}}})
            .status,
        0);
    EXPECT_THAT(records(read_file(dir / LOG)),
                ElementsAreArray({"ERROR " + std::string(size, 'x'), std::string("ERROR short")}));
  }
}

TEST(InitLogging, SecondInitFailsAndKeepsTheFirstLogger) {
  TempDir dir;
  // The second init sets up a different base and level but fails to install, so its max level is
  // never applied and DEBUG stays in force.
  const Outcome result = run_probe({{"tabwick", "twice"},
                                    {{"XDG_CONFIG_HOME", dir / "first"},
                                     {"QUARNE_LOG_LEVEL", "debug"},
                                     {"PROBE_SECOND_LEVEL", "error"},
                                     {"PROBE_SECOND_XDG", dir / "second"}}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // Each scenario evaluates four levels under DEBUG; the failure report comes between them.
  EXPECT_EQ(result.err, evaluated(4) +
                            "Failed to initialize logging: attempted to set a logger after the "
                            "logging system was already initialized\n" +
                            evaluated(4));
  std::vector<std::string> expected = {"DEBUG Logging initialized (level: DEBUG)"};
  // The second batch of records still goes to the first logger's file.
  for (const std::string& line : level_records(4, "first ")) expected.push_back(line);
  for (const std::string& line : level_records(4, "second ")) expected.push_back(line);
  EXPECT_THAT(records(read_file(dir / ("first/" + LOG))), ElementsAreArray(expected));
  // The second call still made its directory and file before failing.
  EXPECT_TRUE(fs::is_regular_file(dir / ("second/" + LOG)));
  EXPECT_EQ(fs::file_size(dir / ("second/" + LOG)), 0u);
}

TEST(InitLogging, FailedWriteIsReportedAndLoggingGoesOn) {
  // Every write to /dev/full fails with ENOSPC; opening the log follows the symlink to it.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  fs::create_directories(dir / "Quarne/logs");
  fs::create_symlink("/dev/full", dir / LOG);
  const Outcome result = run_probe({{"tabwick", "levels"}, {{"XDG_CONFIG_HOME", dir.path()}}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // Each record's flush fails on its own and is reported once; the initialised line is filtered at
  // the default Info level.
  const std::string failed = "penwick: No space left on device (os error 28)\n";
  EXPECT_EQ(result.err, "evaluated error\n" + failed + "evaluated warn\n" + failed +
                            "evaluated info\n" + failed);
}

// Rows cover nested, unset, invalid and dotted names: "$ENV{PW_A$ENV{PW_DIR}}" only expands the
// inner name, and a value holding "$TIME{t}" is expanded by the later time pass.
TEST(InitLogging, Placeholders) {
  struct Row {
    std::string xdg;  // '@' is the test directory
    std::map<std::string, std::string> env;
    std::string dir;  // where the log directory ends up, under '@'
  };
  // UTC matches the TZ=UTC0 given to the probe below, so the year agrees.
  const time_t now = ::time(nullptr);
  struct tm tm;
  ::gmtime_r(&now, &tm);
  const std::string year = std::to_string(tm.tm_year + 1900);
  const Row rows[] = {
      {"@/$ENV{PW_DIR}/x$ENV{PW_DIR}", {{"PW_DIR", "d"}}, "@/d/xd"},
      {"@/$ENV{PW.DIR_2}", {{"PW.DIR_2", "dotted"}}, "@/dotted"},
      {"@/$ENV{\xc3\x84RGER}", {{"\xc3\x84RGER", "umlaut"}}, "@/umlaut"},
      {"@/$ENV{PW_UNSET}", {}, "@/$ENV{PW_UNSET}"},
      {"@/$ENV{.PW}", {{".PW", "x"}}, "@/$ENV{.PW}"},
      {"@/$ENV{PW_BAD}", {{"PW_BAD", "\xff"}}, "@/$ENV{PW_BAD}"},
      {"@/$ENV{PW_A$ENV{PW_DIR}}", {{"PW_DIR", "d"}}, "@/$ENV{PW_Ad}"},
      {"@/$ENV{PW_T}", {{"PW_T", "$TIME{t}"}}, "@/t"},
      {"@/$TIME{%Y}", {}, "@/" + year},
      {"@/$TIME{plain}-$TIME{}", {}, "@/plain-"},
      {"@/$TIME{a}$TIME{b}$TIME{c}$TIME{d}$TIME{e}$TIME{f}", {}, "@/abcde$TIME{f}"},
      {"@/$TIME{open", {}, "@/$TIME{open"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xdg);
    TempDir dir;
    Launch launch({"tabwick", "levels"}, row.env);
    launch.env["XDG_CONFIG_HOME"] = replace_at(row.xdg, dir.path());
    launch.env["TZ"] = "UTC0";
    const Outcome result = run_probe(launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, evaluated(3));
    EXPECT_THAT(records(read_file(replace_at(row.dir, dir.path()) + "/" + LOG)),
                ElementsAreArray(level_records(3)));
    // The log directory itself is made from the unexpanded base; only the file's path is expanded.
    EXPECT_TRUE(fs::is_directory(replace_at(row.xdg, dir.path()) + "/Quarne/logs"));
  }
}

// Padding of record `index` in the probe's threads scenario.
size_t padding(size_t index, size_t max) {
  return (index * 389) % max;
}

// Checks that the log holds exactly `records` whole lines from each thread of each tag, in order.
void expect_whole_lines(const std::string& log, const std::vector<std::string>& tags,
                        size_t threads, size_t records, size_t max) {
  // The groups are tag, thread number, record index and padding.
  const std::regex line_re(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO tabwick\] (\w*)t(\d+) r(\d+) (p*))");
  std::map<std::pair<std::string, size_t>, size_t> next;
  size_t bad = 0;
  for (const std::string& line : split_lines(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) {
      ++bad;
      continue;
    }
    const auto key = std::make_pair(m[1].str(), std::stoul(m[2].str()));
    const size_t index = std::stoul(m[3].str());
    // Each tag and thread must count 0, 1, 2 ... without gaps, with the padding computed for that
    // index.
    if (index != next[key] || m[4].length() != static_cast<long>(padding(index, max))) ++bad;
    next[key] = index + 1;
  }
  EXPECT_EQ(bad, 0u);
  // Keys that never appeared read as 0 through operator[], so a thread with no lines fails here.
  for (const std::string& tag : tags)
    for (size_t t = 0; t < threads; ++t) EXPECT_EQ((next[{tag, t}]), records) << tag << t;
}

TEST(InitLogging, ThreadsNeverInterleaveLines) {
  TempDir dir;
  // Paddings up to 3000 make many records longer than the write buffer.
  const Outcome result =
      run_probe({{"tabwick", "threads", "8", "400", "3000"}, {{"XDG_CONFIG_HOME", dir.path()}}});
  ASSERT_EQ(result.status, 0);
  // The threads scenario writes nothing to stderr when all writes succeed.
  EXPECT_EQ(result.err, "");
  expect_whole_lines(read_file(dir / LOG), {""}, 8, 400, 3000);
}

// Two probes with different tags append to the same file at the same time; a is finished only
// after b is started.
TEST(InitLogging, TwoProcessesAppendWholeRecords) {
  TempDir dir;
  // Records that fit the buffer are single append writes, so two writers never split them.
  Launch launch({"tabwick", "threads", "4", "300", "950"}, {{"XDG_CONFIG_HOME", dir.path()}});
  launch.env["PROBE_TAG"] = "a";
  const Child a = spawn(launch);
  launch.env["PROBE_TAG"] = "b";
  const Child b = spawn(launch);
  EXPECT_EQ(finish(a).status, 0);
  EXPECT_EQ(finish(b).status, 0);
  // With padding below 950, the longest line is about 994 bytes, so every record fits the
  // 1024-byte buffer.
  expect_whole_lines(read_file(dir / LOG), {"a", "b"}, 4, 300, 950);
}

}  // namespace
