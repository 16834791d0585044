// penwick: the process-wide logger slot and level filter, the file output that writes each record
// as one line, and init_logging, which works out where the log goes and installs the logger.
#include "penwick/penwick.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace penwick {

namespace detail {
std::atomic<int> level_filter{static_cast<int>(LogLevel::Off)};
}  // namespace detail

namespace {

constexpr const char* LOG_LEVEL_ENV = "QUARNE_LOG_LEVEL";
constexpr std::string_view PRODUCT_DIR_NAME = "Quarne";
constexpr std::string_view VELDE_DIR_NAME = "Quarne Velde";
constexpr std::string_view LOG_SUBDIR = "logs";
constexpr LogLevel VELDE_MAX_LOG_LEVEL = LogLevel::Debug;
constexpr size_t WRITE_BUFFER_SIZE = 1024;

// ---- the facade's logger slot ----

// Filled once, never emptied. The logger is leaked on purpose so that records made during static
// destruction still find it.
std::atomic<bool> logger_claimed{false};
std::atomic<Logger*> installed_logger{nullptr};

// ---- text and paths ----

constexpr std::array<std::string_view, 6> LEVEL_NAMES = {"OFF",  "ERROR", "WARN",
                                                         "INFO", "DEBUG", "TRACE"};

std::string_view level_name(LogLevel level) {
  return LEVEL_NAMES[static_cast<size_t>(level)];
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not well-formed
// (overlong forms, surrogates and values past U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// An environment variable that is set and holds valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Appends a relative component; an empty base gives the component alone.
std::string join(std::string_view base, std::string_view component) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

// The path without its last component ("" for a single relative component). Trailing slashes
// are ignored; the root has no parent.
std::optional<std::string> parent_of(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // "" or "/"
  const size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return std::string();
  const size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string_view::npos) return std::string("/");
  return std::string(path.substr(0, keep + 1));
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing ancestors with mode 0777 less the umask; existing directories
// are left as they are.
errorchain::Result<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  if (errno != ENOENT) {
    const int err = errno;
    if (is_directory(path)) return {};
    return errorchain::fail_errno(err);
  }
  const std::optional<std::string> parent = parent_of(path);
  if (!parent) return errorchain::fail("failed to create whole tree");
  if (auto made = create_dir_all(*parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (is_directory(path)) return {};
  return errorchain::fail_errno(err);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The local time now in strftime `format`.
std::string local_time_text(const std::string& format) {
  if (format.empty()) return {};
  const time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  std::string out(256, '\0');
  // strftime returns 0 both for "too small" and for an empty result; stop growing at some point.
  while (out.size() <= 65536) {
    const size_t n = ::strftime(out.data(), out.size(), format.c_str(), &tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return {};
}

// A name of "$ENV{name}": a letter, digit or "_" of any script, then those or ".".
class EnvNameScanner {
 public:
  EnvNameScanner() {
    locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale_ == static_cast<locale_t>(0))
      locale_ = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
  }
  ~EnvNameScanner() {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
  }
  EnvNameScanner(const EnvNameScanner&) = delete;
  EnvNameScanner& operator=(const EnvNameScanner&) = delete;

  // Length of the name starting at s[i] (0 when there is none).
  size_t name_length(std::string_view s, size_t i) const {
    size_t start = i;
    while (i < s.size()) {
      char32_t cp;
      const size_t n = decode_utf8(s, i, cp);
      if (n == 0 || !(is_alnum(cp) || cp == U'_' || (cp == U'.' && i > start))) break;
      i += n;
    }
    return i - start;
  }

 private:
  bool is_alnum(char32_t cp) const {
    if (cp < 0x80)
      return (cp >= U'0' && cp <= U'9') || ((cp | 0x20) >= U'a' && (cp | 0x20) <= U'z');
    return locale_ != static_cast<locale_t>(0) && ::iswalnum_l(static_cast<wint_t>(cp), locale_);
  }

  locale_t locale_;
};

// Expands "$ENV{name}" (every occurrence of each one found, when the variable is set and valid
// text) and then up to five "$TIME{format}" placeholders, first one first.
std::string expand_placeholders(const std::string& path) {
  std::string out = path;
  constexpr std::string_view env_open = "$ENV{";
  const EnvNameScanner scanner;
  for (size_t pos = path.find(env_open); pos != std::string::npos; pos = path.find(env_open, pos)) {
    const size_t name_start = pos + env_open.size();
    const size_t len = scanner.name_length(path, name_start);
    if (len == 0 || name_start + len >= path.size() || path[name_start + len] != '}') {
      ++pos;
      continue;
    }
    const std::string name = path.substr(name_start, len);
    if (const std::optional<std::string> value = env_text(name.c_str()))
      out = replace_all(std::move(out), path.substr(pos, name_start + len + 1 - pos), *value);
    pos = name_start + len + 1;
  }

  constexpr std::string_view time_open = "$TIME{";
  for (int pass = 0; pass < 5; ++pass) {
    const size_t pos = out.find(time_open);
    if (pos == std::string::npos) break;
    const size_t close = out.find('}', pos + time_open.size());
    if (close == std::string::npos) break;
    const size_t format_start = pos + time_open.size();
    out.replace(pos, close + 1 - pos,
                local_time_text(out.substr(format_start, close - format_start)));
  }
  return out;
}

// One whole line on stderr; a failure to write it is ignored.
void write_stderr(const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ---- the file output ----

// Appends records to the log file, one line each, in the layout
// "[%Y-%m-%d %H:%M:%S LEVEL app] message\n". A record is assembled in a 1024-byte buffer and
// flushed at its end under the lock, so a record that fits is one append write and lines of
// different threads never interleave.
class FileOutput {
 public:
  static errorchain::Result<FileOutput> open(const std::string& path, std::string_view app_name) {
    const std::string expanded = expand_placeholders(path);
    if (const std::optional<std::string> parent = parent_of(expanded)) {
      if (auto made = create_dir_all(*parent); !made) return errorchain::fail(made.error());
    }
    const int fd = ::open(expanded.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return errorchain::fail_errno(errno);
    return FileOutput(fd, app_name);
  }

  FileOutput(FileOutput&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), app_name_(std::move(other.app_name_)) {}
  FileOutput& operator=(FileOutput&&) = delete;
  ~FileOutput() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const Record& record) {
    std::lock_guard lock(mutex_);
    const std::optional<std::string> error = write_line(record);
    if (error) {
      // Whatever of this record is still buffered is dropped, so the next one starts clean.
      used_ = 0;
      write_stderr("penwick: " + *error + "\n");
    }
  }

 private:
  FileOutput(int fd, std::string_view app_name) : fd_(fd), app_name_(app_name) {}

  // Formats and flushes one line; returns the error text on failure.
  std::optional<std::string> write_line(const Record& record) {
    // The time is taken under the lock so that times follow the order of the lines.
    const time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    char stamp[64];
    const int n =
        std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string_view pieces[] = {
        std::string_view(stamp, static_cast<size_t>(n)),
        level_name(record.level),
        " ",
        app_name_,
        "] ",
        record.message,
        "\n",
    };
    for (std::string_view piece : pieces) {
      if (auto error = put(piece)) return error;
    }
    return flush();
  }

  std::optional<std::string> put(std::string_view text) {
    while (!text.empty()) {
      if (used_ == buffer_.size()) {
        if (auto error = flush()) return error;
      }
      const size_t n = std::min(text.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return std::nullopt;
  }

  std::optional<std::string> flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errorchain::os_error_text(errno);
      if (n == 0) return std::string("failed to write whole buffer");
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return std::nullopt;
  }

  int fd_;
  std::string app_name_;
  std::mutex mutex_;
  std::array<char, WRITE_BUFFER_SIZE> buffer_;
  size_t used_ = 0;
};

// The logger of init_logging: one root rule at `level` for every target, one file output.
class FileLogger final : public Logger {
 public:
  FileLogger(LogLevel level, FileOutput output) : level_(level), output_(std::move(output)) {}

  bool enabled(LogLevel level, std::string_view) const override { return level <= level_; }
  void log(const Record& record) override {
    if (enabled(record.level, record.target)) output_.write(record);
  }

 private:
  LogLevel level_;
  FileOutput output_;
};

// ---- set-up ----

// The Velde edition runs from a path that holds VELDE_DIR_NAME.
bool is_velde_edition() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  return valid_utf8(path) && path.find(VELDE_DIR_NAME) != std::string::npos;
}

errorchain::Result<std::string> config_base() {
  if (std::optional<std::string> xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    return *xdg;
  if (std::optional<std::string> home = env_text("HOME")) return join(*home, ".config");
  return errorchain::fail("neither XDG_CONFIG_HOME nor HOME is set");
}

std::optional<LogLevel> parse_level(std::string_view text) {
  for (size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
    const std::string_view name = LEVEL_NAMES[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      const char c = text[k];
      same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == name[k];
    }
    if (same) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

LogLevel configured_level(bool is_velde) {
  std::optional<LogLevel> level;
  if (std::optional<std::string> text = env_text(LOG_LEVEL_ENV)) level = parse_level(*text);
  if (!level) return is_velde ? LogLevel::Debug : LogLevel::Info;
  if (is_velde && *level > VELDE_MAX_LOG_LEVEL) return VELDE_MAX_LOG_LEVEL;
  return *level;
}

errorchain::Result<LogLevel> set_up(std::string_view app_name) {
  const bool is_velde = is_velde_edition();
  errorchain::Result<std::string> base = config_base();
  if (!base) return errorchain::fail(base.error());
  const std::string log_dir =
      join(join(*base, is_velde ? VELDE_DIR_NAME : PRODUCT_DIR_NAME), LOG_SUBDIR);
  if (auto made = create_dir_all(log_dir); !made) return errorchain::fail(made.error());
  const std::string log_file = join(log_dir, std::string(app_name) + ".log");
  const LogLevel level = configured_level(is_velde);
  // Read the zone once now; localtime_r alone need not.
  ::tzset();
  errorchain::Result<FileOutput> output = FileOutput::open(log_file, app_name);
  if (!output) return errorchain::fail(output.error());
  if (auto installed = set_logger(std::make_unique<FileLogger>(level, std::move(*output)));
      !installed)
    return errorchain::fail(installed.error());
  set_max_level(level);
  return level;
}

}  // namespace

errorchain::Result<void> set_logger(std::unique_ptr<Logger> logger) {
  if (logger_claimed.exchange(true, std::memory_order_acq_rel))
    return errorchain::fail(
        "attempted to set a logger after the logging system was already initialized");
  installed_logger.store(logger.release(), std::memory_order_release);
  return {};
}

void set_max_level(LogLevel level) {
  detail::level_filter.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel max_level() {
  return static_cast<LogLevel>(detail::level_filter.load(std::memory_order_relaxed));
}

void detail::vlog(LogLevel level, std::string_view target, const std::source_location& location,
                  fmt::string_view format, fmt::format_args args) {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  fmt::memory_buffer message;
  fmt::vformat_to(fmt::appender(message), format, args);
  logger->log(Record{level, target, location, std::string_view(message.data(), message.size())});
}

void init_logging(std::string_view app_name) {
  const errorchain::Result<LogLevel> level = set_up(app_name);
  if (!level) {
    write_stderr("Failed to initialize logging: " + level.error().join(": ") + "\n");
    return;
  }
  PENWICK_DEBUG("Logging initialized (level: {})", level_name(*level));
}

}  // namespace penwick
