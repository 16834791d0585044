#include "penwick/penwick.h"

#include <utility>

namespace penwick {

namespace detail {
std::atomic<int> level_filter{static_cast<int>(LogLevel::Off)};
}  // namespace detail

namespace {

// The process-wide logger slot: filled once, never emptied. The logger is leaked on purpose so
// that records made during static destruction still find it.
std::atomic<bool> logger_claimed{false};
std::atomic<Logger*> installed_logger{nullptr};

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

void init_logging(std::string_view) {}

}  // namespace penwick
