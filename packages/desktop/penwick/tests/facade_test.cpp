// The facade in-process: the level filter, lazy formatting, record tags, the one logger slot.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "penwick/penwick.h"

namespace {

// Copies each record's fields into owned strings, because Record's target and message are views
// and the message view points into a buffer that exists only while log runs.
struct Captured {
  penwick::LogLevel level;
  std::string target;
  std::string file;
  unsigned line;
  std::string message;
};

class CaptureLogger final : public penwick::Logger {
 public:
  // Accepting every record means any record that never arrives was dropped by the max level filter
  // alone.
  bool enabled(penwick::LogLevel, std::string_view) const override { return true; }
  void log(const penwick::Record& r) override {
    records.push_back({r.level, std::string(r.target), r.location.file_name(), r.location.line(),
                       std::string(r.message)});
  }
  std::vector<Captured> records;
};

// The slot takes one logger per process, so every test shares this one.
CaptureLogger& capture() {
  // The static is initialised once per process, so set_logger runs once; the raw pointer stays
  // valid because the slot never frees the logger.
  static CaptureLogger* logger = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    EXPECT_TRUE(penwick::set_logger(std::move(owned)).has_value());
    return raw;
  }();
  // Clearing here lets each test start with no records whatever order the tests run in.
  logger->records.clear();
  return *logger;
}

TEST(Facade, FilteredRecordsAreNeitherFormattedNorEvaluated) {
  CaptureLogger& logger = capture();
  int evaluations = 0;
  const auto costly = [&] { return ++evaluations; };

  // Off drops even ERROR, so costly() is not called at all.
  penwick::set_max_level(penwick::LogLevel::Off);
  PENWICK_ERROR("{}", costly());
  penwick::set_max_level(penwick::LogLevel::Info);
  PENWICK_DEBUG("{}", costly());
  PENWICK_TRACE("{}", costly());
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(logger.records.empty());

  // Only this record passes Info, so costly() runs once and formats as "value 1 of x".
  PENWICK_WARN("value {} of {}", costly(), "x");
  PENWICK_INFO("plain");
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(logger.records.size(), 2u);
  EXPECT_EQ(logger.records[0].level, penwick::LogLevel::Warn);
  EXPECT_EQ(logger.records[0].message, "value 1 of x");
  EXPECT_EQ(logger.records[1].message, "plain");
}

TEST(Facade, RecordsCarryTargetAndLocation) {
  CaptureLogger& logger = capture();
  penwick::set_max_level(penwick::LogLevel::Trace);
  // The macro sits on the next line, so its location line must be this line's plus one.
  const unsigned line = __LINE__ + 1;
  PENWICK_TRACE("here");
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].level, penwick::LogLevel::Trace);
  // The target is the CMake target that links penwick.
  EXPECT_EQ(logger.records[0].target, "penwick_facade_test");
  EXPECT_TRUE(logger.records[0].file.ends_with("facade_test.cpp"));
  EXPECT_EQ(logger.records[0].line, line);
}

TEST(Facade, SecondLoggerIsRefused) {
  CaptureLogger& logger = capture();
  // set_logger returns before releasing the pointer, so this second logger is destroyed with its
  // unique_ptr.
  const auto second = penwick::set_logger(std::make_unique<CaptureLogger>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "attempted to set a logger after the logging system was already initialized");
  // The first logger still holds the slot and receives this record.
  penwick::set_max_level(penwick::LogLevel::Error);
  PENWICK_ERROR("still here");
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0].message, "still here");
}

}  // namespace
