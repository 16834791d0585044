// Failure paths of the keyboard operations over a connection whose far end is not a
// compositor: the globals are whatever the test says was advertised.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "input/keyboard.h"
#include "input/timing.h"
#include "socket_peer.h"

namespace paneweld {
namespace {

Globals advertising(bool keyboard_manager, bool seat) {
  Globals g;
  if (keyboard_manager) g.virtual_keyboard = AdvertisedGlobal{1, 1};
  if (seat) g.wl_seat = AdvertisedGlobal{2, 7};
  return g;
}

// `n` characters from a range of 200 distinct ones, in UTF-8.
std::string cjk_text(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = 0x4e00 + static_cast<char32_t>(i * 7 % 200);
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  return text;
}

std::string error_of(const auto& result) {
  return result ? std::string("<no error>") : result.error().join();
}

// Every operation, run on `s`; each reports its error text.
std::vector<std::string> run_all(WaylandSession& s) {
  return {error_of(key_sequence(s, "ctrl+c", std::nullopt)), error_of(type_text(s, "ab", 0)),
          error_of(type_text(s, "ab", 1)), error_of(hold_key(s, {"ctrl", "a"}, 0)),
          error_of(press_modifiers(s, {"ctrl"}))};
}

TEST(KeyboardOperations, MissingGlobalsEndEveryOperation) {
  const std::string no_manager = "compositor does not advertise zwp_virtual_keyboard_manager_v1";
  const std::string no_seat = "compositor does not advertise wl_seat";
  SocketPeer none(advertising(false, true));
  EXPECT_EQ(run_all(*none.session), std::vector<std::string>(5, no_manager));
  SocketPeer seatless(advertising(true, false));
  EXPECT_EQ(run_all(*seatless.session), std::vector<std::string>(5, no_seat));
}

TEST(KeyboardOperations, FailedRoundtripsNameTheOperation) {
  SocketPeer c(advertising(true, true));
  c.hang_up();
  std::vector<std::string> errors = run_all(*c.session);
  const char* contexts[] = {"key-sequence roundtrip: ", "type roundtrip: ", "type roundtrip: ",
                            "hold-key roundtrip: ", "modifier press roundtrip: "};
  ASSERT_EQ(errors.size(), std::size(contexts));
  for (size_t i = 0; i < errors.size(); ++i)
    EXPECT_EQ(errors[i].rfind(std::string(contexts[i]) + "Backend error: ", 0), 0u) << errors[i];

  // A text of many keymaps fails at its first wait, not at the end.
  EXPECT_EQ(error_of(type_text(*c.session, cjk_text(1000), 0))
                .rfind("type roundtrip: Backend error: ", 0),
            0u);
}

TEST(KeyboardOperations, ACompositorThatStopsAnsweringEndsTheRunWithinTheLimit) {
  // The far end takes what fits into the socket and never answers.
  SocketPeer c(advertising(true, true), 300);
  EXPECT_EQ(error_of(type_text(*c.session, cjk_text(20000), 0)),
            "type roundtrip: the compositor did not answer within 300 ms");
  SocketPeer held(advertising(true, true), 300);
  EXPECT_EQ(error_of(key_sequence(*held.session, "ctrl+a", 20000)),
            "key-sequence roundtrip: the compositor did not answer within 300 ms");
}

TEST(KeyboardOperations, NameAndTextErrorsComeBeforeAnyRequest) {
  // No globals at all: these fail on their input before looking for the keyboard manager.
  SocketPeer c(Globals{});
  WaylandSession& s = *c.session;
  EXPECT_EQ(error_of(key_sequence(s, " + ", 3)), "key spec is empty");
  EXPECT_EQ(error_of(key_sequence(s, "a+b", std::nullopt)),
            "unexpected non-modifier token `a` before base key in `a+b`");
  EXPECT_EQ(error_of(key_sequence(s, "ctrl+foo", std::nullopt)),
            "unsupported key name `foo` (resolved keysym name `foo`)");
  EXPECT_EQ(error_of(type_text(s, std::string("a\0b", 3), 12)), "cannot type NUL");
  EXPECT_EQ(error_of(hold_key(s, {}, 0)), "hold key list is empty");
  EXPECT_EQ(error_of(hold_key(s, {"ctrl", "Page Up"}, 0)),
            "unsupported key name `Page Up` (resolved keysym name `Page Up`)");
  auto empty = type_text(s, "", 12);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->char_count, 0u);
}

TEST(KeyboardOperations, PressModifiersRefusesOtherWordsAfterOpeningItsKeyboard) {
  // The keyboard is opened before the names are mapped, so the globals are needed.
  SocketPeer missing(Globals{});
  EXPECT_EQ(error_of(press_modifiers(*missing.session, {"foo"})),
            "compositor does not advertise zwp_virtual_keyboard_manager_v1");
  SocketPeer c(advertising(true, true));
  EXPECT_EQ(error_of(press_modifiers(*c.session, {"ctrl", "foo"})), "`foo` is not a modifier");
  EXPECT_EQ(error_of(press_modifiers(*c.session, {"Control_L"})), "`Control_L` is not a modifier");
}

TEST(Pause, ASignalDoesNotCutItShort) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: nanosleep returns EINTR
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  setitimer(ITIMER_REAL, &timer, nullptr);
  pause_ms(120);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double elapsed_ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  EXPECT_GE(elapsed_ms, 120.0);
}

TEST(EventTime, IsWallClockMillisecondsWrappedTo32Bits) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint32_t expected = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                            static_cast<uint64_t>(now.tv_nsec) / 1000000);
  EXPECT_LT(event_time_ms() - expected, 1000u);
}

}  // namespace
}  // namespace paneweld
