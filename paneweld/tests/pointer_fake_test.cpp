// Pointer and holder failures that need a compositor no real one resembles: no outputs,
// no virtual-pointer manager, or a manager that breaks the connection when used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_compositor/session.h"
#include "input/pointer.h"
#include "wayland.h"

namespace paneweld {
namespace {

constexpr const char* kOutputs =
    "output name=A mode=1920x1080@60000 logical=0,0,1920,1080\n"
    "output name=B mode=1280x720@60000 logical=1920,0,1280,720\n"
    "xdg-output\n";
// A global of the right name that implements no request: using it is a protocol error.
constexpr const char* kBrokenManager = "global zwlr_virtual_pointer_manager_v1 2\n";

std::string error_of(const auto& result) {
  return result ? std::string("<no error>") : result.error().join();
}

// Each pointer operation on a fresh connection, with its error text.
std::vector<std::string> run_all() {
  std::vector<std::string> errors;
  auto each = [&](auto operation) {
    auto session = connect_wayland();
    if (!session) throw std::runtime_error(session.error().join());
    errors.push_back(error_of(operation(*session)));
  };
  each([](WaylandSession& s) { return pointer_move(s, 10, 10); });
  each([](WaylandSession& s) { return pointer_click(s, 10, 10, MouseButton::Right, 2, {}); });
  each([](WaylandSession& s) { return pointer_scroll(s, 10, 10, 1.0, -1.0); });
  each([](WaylandSession& s) { return pointer_drag(s, 0, 0, 100, 50); });
  return errors;
}

class PointerFailures : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WAYLAND_SOCKET");
    unsetenv("QUARNE_PROFILE");
  }
};

TEST_F(PointerFailures, OutputsAreCheckedBeforeTheManager) {
  const std::vector<std::string> no_outputs(4, "no outputs to derive a coordinate space from");
  for (const char* scenario : {kBrokenManager, "global wl_seat 7\n"}) {
    fake::FakeCompositor compositor(scenario);
    EXPECT_EQ(run_all(), no_outputs) << scenario;
  }
  fake::FakeCompositor compositor(kOutputs);
  EXPECT_EQ(run_all(), std::vector<std::string>(
                           4, "compositor does not advertise zwlr_virtual_pointer_manager_v1"));
}

TEST_F(PointerFailures, ModifiersArePressedBeforeThePointerIsOpened) {
  fake::FakeCompositor compositor(kOutputs);
  auto session = connect_wayland();
  ASSERT_TRUE(session);
  EXPECT_EQ(error_of(pointer_click(*session, 1, 1, MouseButton::Left, 1, {"ctrl"})),
            "compositor does not advertise zwp_virtual_keyboard_manager_v1");
}

TEST_F(PointerFailures, FailedRoundtripsNameTheOperation) {
  fake::FakeCompositor compositor(std::string(kOutputs) + kBrokenManager);
  std::vector<std::string> errors = run_all();
  const char* contexts[] = {"pointer move roundtrip", "pointer click roundtrip",
                            "pointer scroll roundtrip", "pointer drag roundtrip"};
  ASSERT_EQ(errors.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(errors[i].rfind(std::string(contexts[i]) + ": Backend error: Protocol error ", 0), 0u)
        << errors[i];
}

// left-mouse-down against `scenario`: its outcome, and what the holder wrote on stderr.
std::pair<Result<MouseButtonResult>, std::string> mouse_down_on(const std::string& scenario) {
  fake::FakeCompositor compositor(scenario);
  auto session = connect_wayland();
  if (!session) throw std::runtime_error(session.error().join());

  // The holder shares our stderr; catch it in a file.
  std::string err_path = compositor.runtime_dir() + "/stderr";
  int saved = dup(STDERR_FILENO);
  int file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, STDERR_FILENO);
  close(file);
  auto result = left_mouse_down(*session);
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::stringstream content;
  content << std::ifstream(err_path).rdbuf();
  // No pidfile is left behind by a holder that never held.
  EXPECT_FALSE(std::filesystem::exists(compositor.runtime_dir() + "/paneweld-lmb.pid"));
  return {std::move(result), content.str()};
}

TEST_F(PointerFailures, AHolderThatCouldNotPressFailsTheRunWithItsReason) {
  struct Case {
    std::string scenario;
    std::string error_start;
  } cases[] = {
      {kOutputs,
       "[paneweld] holder failed: compositor does not advertise zwlr_virtual_pointer_manager_v1"},
      {std::string(kOutputs) + kBrokenManager,
       "[paneweld] holder failed: holder press roundtrip: Backend error: Protocol error "},
  };
  for (const Case& c : cases) {
    auto [result, stderr_text] = mouse_down_on(c.scenario);
    ASSERT_FALSE(result) << c.scenario;
    EXPECT_EQ(result.error().join(": ").rfind(c.error_start, 0), 0u) << result.error().join(": ");
    // The run reports it; the holder says nothing of its own.
    EXPECT_EQ(stderr_text, "");
  }
}

}  // namespace
}  // namespace paneweld
