// File logging for the desktop programs: one process-wide logger, set up once.
//
// Log through the macros, with fmt templates:
//   PENWICK_INFO("MCP client {} connected", id);
// A record whose level the filter does not pass costs one relaxed load: neither the template nor
// the arguments are evaluated. Each record is tagged with PENWICK_TARGET (the CMake target that
// links penwick, e.g. "tabwick") and the caller's source location.
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "errorchain/error_chain.h"

namespace penwick {

// Ordered so that a filter passes a record when record <= filter; Off passes nothing.
enum class LogLevel : int { Off = 0, Error, Warn, Info, Debug, Trace };

// Sets up file logging for the whole process: the per-user log file "<app_name>.log", the level
// from QUARNE_LOG_LEVEL. Never fails toward the caller; a failure is one line on stderr and the
// process runs on without a log. Call it once, before anything logs.
void init_logging(std::string_view app_name);

struct Record {
  LogLevel level;
  std::string_view target;
  std::source_location location;
  std::string_view message;  // already formatted
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(LogLevel level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process-wide logger. The slot is filled once: a second installation fails and the
// first logger stays.
errorchain::Result<void> set_logger(std::unique_ptr<Logger> logger);

// The process-wide level filter, read by every log call without a lock. Starts at Off.
void set_max_level(LogLevel level);
LogLevel max_level();

namespace detail {
extern std::atomic<int> level_filter;
void vlog(LogLevel level, std::string_view target, const std::source_location& location,
          fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(LogLevel level) {
  return static_cast<int>(level) <= detail::level_filter.load(std::memory_order_relaxed);
}

// Formats and hands one record to the installed logger. Callers normally use the macros, which
// check the filter first.
template <class... Args>
void log(LogLevel level, std::string_view target, const std::source_location& location,
         fmt::format_string<Args...> format, Args&&... args) {
  detail::vlog(level, target, location, format, fmt::make_format_args(args...));
}

}  // namespace penwick

#ifndef PENWICK_TARGET
#error "PENWICK_TARGET is set by linking the penwick CMake target"
#endif

// A record that cannot be made or reported for want of memory, its arguments included, is lost:
// a log call never stops what follows it, such as the clean-up after a failure.
#define PENWICK_LOG(level, ...)                                                              \
  do {                                                                                       \
    if (::penwick::enabled(level)) {                                                         \
      try {                                                                                  \
        ::penwick::log(level, PENWICK_TARGET, std::source_location::current(), __VA_ARGS__); \
      } catch (const std::bad_alloc&) {                                                      \
      }                                                                                      \
    }                                                                                        \
  } while (false)

#define PENWICK_ERROR(...) PENWICK_LOG(::penwick::LogLevel::Error, __VA_ARGS__)
#define PENWICK_WARN(...) PENWICK_LOG(::penwick::LogLevel::Warn, __VA_ARGS__)
#define PENWICK_INFO(...) PENWICK_LOG(::penwick::LogLevel::Info, __VA_ARGS__)
#define PENWICK_DEBUG(...) PENWICK_LOG(::penwick::LogLevel::Debug, __VA_ARGS__)
#define PENWICK_TRACE(...) PENWICK_LOG(::penwick::LogLevel::Trace, __VA_ARGS__)
