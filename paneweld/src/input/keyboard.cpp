// Synthetic key events through a virtual keyboard with a keymap of its own.
#include "input/keyboard.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <ranges>

#include <wayland-client.h>

#include "input/keymap.h"
#include "input/keymap_file.h"
#include "input/pacer.h"
#include "input/stop_signals.h"
#include "input/timing.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

constexpr uint32_t KEYMAP_FORMAT_XKB_V1 = 1;
constexpr uint32_t KEY_STATE_PRESSED = 1;
constexpr uint32_t KEY_STATE_RELEASED = 0;
constexpr uint64_t KEY_REPEAT_DELAY_MS = 8;

// Depressed-modifier bits of the fixed modifier keys: the XKB indices of Control (2),
// Shift (0), Mod1 (3) and Mod4 (6), to which the keymap's modifier maps bind them.
constexpr std::array<uint32_t, 4> FIXED_MODIFIER_BITS = {1u << 2, 1u << 0, 1u << 3, 1u << 6};

struct VirtualKeyboard {
  GeneratedKeymap keymap;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  // The keys down, in the order they went down; a key pressed twice is here twice.
  std::vector<uint32_t> down;
};

int fixed_modifier_slot(const GeneratedKeymap& keymap, uint32_t code) {
  if (code == keymap.ctrl_keycode) return 0;
  if (code == keymap.shift_keycode) return 1;
  if (code == keymap.alt_keycode) return 2;
  if (code == keymap.super_keycode) return 3;
  return -1;
}

// One key event. A fixed modifier key also restates the modifiers held: wlroots passes
// virtual key events on without deriving modifier state from them.
Result<void> send_key(VirtualKeyboard& kb, Pacer& pacer, uint32_t code, uint32_t state) {
  zwp_virtual_keyboard_v1_key(kb.keyboard, event_time_ms(), code, state);
  if (state == KEY_STATE_PRESSED) {
    kb.down.push_back(code);
  } else if (auto last = std::find(kb.down.rbegin(), kb.down.rend(), code);
             last != kb.down.rend()) {
    kb.down.erase(std::next(last).base());
  }
  if (fixed_modifier_slot(kb.keymap, code) < 0) return pacer.sent(1);
  uint32_t depressed = 0;
  for (uint32_t held : kb.down) {
    int slot = fixed_modifier_slot(kb.keymap, held);
    if (slot >= 0) depressed |= FIXED_MODIFIER_BITS[static_cast<size_t>(slot)];
  }
  zwp_virtual_keyboard_v1_modifiers(kb.keyboard, depressed, 0, 0, 0);
  return pacer.sent(2);
}

Result<void> send_keys(VirtualKeyboard& kb, Pacer& pacer, auto&& codes, uint32_t state) {
  for (uint32_t code : codes) {
    if (auto sent = send_key(kb, pacer, code, state); !sent) return sent;
  }
  return {};
}

// Every key still down goes up, last pressed first, whatever fails meanwhile.
void release_held(VirtualKeyboard& kb, Pacer& pacer) {
  while (!kb.down.empty()) (void)send_key(kb, pacer, kb.down.back(), KEY_STATE_RELEASED);
}

// The way out of a run that was stopped, or that failed with keys down: every key still
// down goes up, the client is told that no modifier is held, and the compositor is waited
// for. Whatever comes meanwhile, a signal or a failure, it goes on to the end; a failure
// has nothing left to tell.
void let_go(VirtualKeyboard& kb, Pacer& pacer) {
  StopSignalsHeldBack held_back;
  release_held(kb, pacer);
  zwp_virtual_keyboard_v1_modifiers(kb.keyboard, 0, 0, 0, 0);
  (void)pacer.sent(1);
  (void)pacer.roundtrip();
}

// A failed or stopped run's error, once the keyboard has let go where it has to.
std::unexpected<ErrorChain> failed(VirtualKeyboard& kb, Pacer& pacer, ErrorChain error) {
  if (stop_request() != 0 || !kb.down.empty()) let_go(kb, pacer);
  return std::unexpected(std::move(error));
}

Result<void> upload_keymap(const GeneratedKeymap& keymap, zwp_virtual_keyboard_v1* keyboard) {
  auto fd = write_keymap_file(keymap.keymap_text);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The library sends its own duplicate of the descriptor.
  zwp_virtual_keyboard_v1_keymap(keyboard, KEYMAP_FORMAT_XKB_V1, *fd,
                                 static_cast<uint32_t>(keymap.keymap_text.size() + 1));
  close(*fd);
  return {};
}

Result<VirtualKeyboard> open_virtual_keyboard(WaylandSession& session, wl_event_queue* queue,
                                              std::span<const Keysym> keysyms) {
  VirtualKeyboard kb;
  kb.keymap = build_keymap(keysyms);
  const Globals& globals = session.globals();
  if (!globals.virtual_keyboard)
    return errorchain::fail("compositor does not advertise zwp_virtual_keyboard_manager_v1");
  auto* manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
      session.bind(*globals.virtual_keyboard, &zwp_virtual_keyboard_manager_v1_interface,
                   VIRTUAL_KEYBOARD_MANAGER_MAX_VERSION, queue));
  if (!globals.wl_seat) return errorchain::fail("compositor does not advertise wl_seat");
  auto* seat = static_cast<wl_seat*>(
      session.bind(*globals.wl_seat, &wl_seat_interface, WL_SEAT_MAX_VERSION, queue));
  kb.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
  if (auto uploaded = upload_keymap(kb.keymap, kb.keyboard); !uploaded)
    return std::unexpected(std::move(uploaded.error()));
  return kb;
}

// Gives the keyboard the keymap of the next run of a text. The client with the focus gets
// the new keymap ahead of the run's keys; the wait lets it take the map in before they come.
Result<void> replace_keymap(VirtualKeyboard& kb, Pacer& pacer, std::span<const Keysym> keysyms) {
  kb.keymap = build_keymap(keysyms);
  if (auto uploaded = upload_keymap(kb.keymap, kb.keyboard); !uploaded) return uploaded;
  if (auto sent = pacer.sent(1); !sent) return sent;
  return pacer.settle();
}

Result<void> tap_key(VirtualKeyboard& kb, Pacer& pacer, size_t index) {
  uint32_t code = kb.keymap.keys[index].keycode;
  if (auto down = send_key(kb, pacer, code, KEY_STATE_PRESSED); !down) return down;
  return send_key(kb, pacer, code, KEY_STATE_RELEASED);
}

Result<std::vector<Keysym>> keysyms_for_key_names(const std::vector<std::string>& names) {
  std::vector<Keysym> keysyms;
  keysyms.reserve(names.size());
  for (const std::string& name : names) {
    auto keysym = keysym_for_key_name(name);
    if (!keysym) return std::unexpected(std::move(keysym.error()));
    keysyms.push_back(*keysym);
  }
  return keysyms;
}

Result<std::vector<uint32_t>> modifier_keycodes(const std::vector<std::string>& names,
                                                const GeneratedKeymap& keymap) {
  std::vector<uint32_t> codes;
  codes.reserve(names.size());
  for (const std::string& name : names) {
    auto code = modifier_keycode(keymap, name);
    if (!code) return std::unexpected(std::move(code.error()));
    codes.push_back(*code);
  }
  return codes;
}

}  // namespace

Result<KeyResult> key_sequence(WaylandSession& session, const std::string& keys,
                               std::optional<uint32_t> repeat) {
  auto spec = parse_key_spec(keys);
  if (!spec) return std::unexpected(std::move(spec.error()));
  const uint32_t n = repeat && *repeat >= 1 ? *repeat : 1;
  auto keysym = keysym_for_key_name(spec->key);
  if (!keysym) return std::unexpected(std::move(keysym.error()));

  wl_event_queue* queue = session.new_queue();
  auto kb = open_virtual_keyboard(session, queue, {&*keysym, 1});
  if (!kb) return std::unexpected(std::move(kb.error()));
  auto modifiers = modifier_keycodes(spec->modifiers, kb->keymap);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));

  Pacer pacer(session, queue, "key-sequence roundtrip");
  CatchStopSignals catching;
  auto press_all = [&]() -> Result<void> {
    if (auto down = send_keys(*kb, pacer, *modifiers, KEY_STATE_PRESSED); !down) return down;
    if (auto tapped = tap_key(*kb, pacer, 0); !tapped) return tapped;
    return send_keys(*kb, pacer, std::views::reverse(*modifiers), KEY_STATE_RELEASED);
  };
  auto repeat_all = [&]() -> Result<void> {
    for (uint32_t r = 0; r < n; ++r) {
      if (r > 0) {
        if (auto paused = pacer.pause(KEY_REPEAT_DELAY_MS); !paused) return paused;
      }
      if (auto pressed = press_all(); !pressed) return pressed;
      if (auto paced = pacer.pace(); !paced) return paced;
    }
    return pacer.roundtrip();
  };
  if (auto done = repeat_all(); !done) return failed(*kb, pacer, std::move(done.error()));
  return KeyResult{.action = "key",
                   .keys = key_spec_part_strings(keys),
                   .repeat = n,
                   .duration_ms = std::nullopt};
}

Result<TypeResult> type_text(WaylandSession& session, const std::string& text, uint64_t delay_ms) {
  auto chars = utf8_scalars(text);
  if (!chars) return errorchain::fail("text is not valid UTF-8");
  TypeResult result{.action = "type", .text = text, .char_count = chars->size()};
  if (chars->empty()) return result;

  std::vector<Keysym> keysyms;
  keysyms.reserve(chars->size());
  for (char32_t c : *chars) {
    auto keysym = keysym_for_char(c);
    if (!keysym) return std::unexpected(std::move(keysym.error()));
    keysyms.push_back(*keysym);
  }
  const std::vector<KeymapRun> runs = split_into_keymap_runs(keysyms);

  wl_event_queue* queue = session.new_queue();
  auto kb = open_virtual_keyboard(session, queue, runs.front().keysyms);
  if (!kb) return std::unexpected(std::move(kb.error()));
  Pacer pacer(session, queue, "type roundtrip");
  CatchStopSignals catching;
  auto type_runs = [&]() -> Result<void> {
    bool first = true;
    for (const KeymapRun& run : runs) {
      if (&run != &runs.front()) {
        if (auto replaced = replace_keymap(*kb, pacer, run.keysyms); !replaced) return replaced;
      }
      for (size_t key : run.keys) {
        if (!first && delay_ms > 0) {
          if (auto paused = pacer.pause(delay_ms); !paused) return paused;
        }
        first = false;
        if (auto tapped = tap_key(*kb, pacer, key); !tapped) return tapped;
        if (auto paced = pacer.pace(); !paced) return paced;
      }
    }
    return pacer.roundtrip();
  };
  if (auto typed = type_runs(); !typed) return failed(*kb, pacer, std::move(typed.error()));
  return result;
}

Result<KeyResult> hold_key(WaylandSession& session, const std::vector<std::string>& keys,
                           uint64_t duration_ms) {
  if (keys.empty()) return errorchain::fail("hold key list is empty");
  std::vector<std::string> modifier_names;
  std::vector<std::string> key_names;
  for (const std::string& name : keys)
    (is_modifier(name) ? modifier_names : key_names).push_back(name);
  auto keysyms = keysyms_for_key_names(key_names);
  if (!keysyms) return std::unexpected(std::move(keysyms.error()));

  wl_event_queue* queue = session.new_queue();
  auto kb = open_virtual_keyboard(session, queue, *keysyms);
  if (!kb) return std::unexpected(std::move(kb.error()));
  auto modifiers = modifier_keycodes(modifier_names, kb->keymap);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));

  std::vector<uint32_t> codes;
  for (const KeyEntry& key : kb->keymap.keys) codes.push_back(key.keycode);
  Pacer pacer(session, queue, "hold-key roundtrip");
  CatchStopSignals catching;
  auto hold = [&]() -> Result<void> {
    if (auto down = send_keys(*kb, pacer, *modifiers, KEY_STATE_PRESSED); !down) return down;
    if (auto down = send_keys(*kb, pacer, codes, KEY_STATE_PRESSED); !down) return down;
    if (auto paused = pacer.pause(duration_ms); !paused) return paused;
    if (auto up = send_keys(*kb, pacer, std::views::reverse(codes), KEY_STATE_RELEASED); !up)
      return up;
    if (auto up = send_keys(*kb, pacer, std::views::reverse(*modifiers), KEY_STATE_RELEASED); !up)
      return up;
    return pacer.roundtrip();
  };
  if (auto held = hold(); !held) return failed(*kb, pacer, std::move(held.error()));
  return KeyResult{
      .action = "hold-key", .keys = keys, .repeat = std::nullopt, .duration_ms = duration_ms};
}

struct ModifierGuard::Held {
  const WaylandSession* session = nullptr;
  wl_event_queue* queue = nullptr;
  VirtualKeyboard keyboard;
};

ModifierGuard::ModifierGuard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ModifierGuard::ModifierGuard(ModifierGuard&&) noexcept = default;
ModifierGuard& ModifierGuard::operator=(ModifierGuard&& other) noexcept {
  if (this != &other) {
    release_modifiers();
    held_ = std::move(other.held_);
  }
  return *this;
}
ModifierGuard::~ModifierGuard() {
  release_modifiers();
}

// Nothing is reported: the guard is dropped on success and failure paths alike.
void ModifierGuard::release_modifiers() {
  if (!held_) return;
  Pacer pacer(*held_->session, held_->queue, "modifier release roundtrip");
  VirtualKeyboard& kb = held_->keyboard;
  if (stop_request() != 0) {
    let_go(kb, pacer);
  } else {
    // No stop signal may cut the release short.
    StopSignalsHeldBack held_back;
    release_held(kb, pacer);
    (void)pacer.roundtrip();
  }
  held_.reset();
}

Result<ModifierGuard> press_modifiers(WaylandSession& session,
                                      const std::vector<std::string>& names) {
  wl_event_queue* queue = session.new_queue();
  auto kb = open_virtual_keyboard(session, queue, {});
  if (!kb) return std::unexpected(std::move(kb.error()));
  auto codes = modifier_keycodes(names, kb->keymap);
  if (!codes) return std::unexpected(std::move(codes.error()));
  Pacer pacer(session, queue, "modifier press roundtrip");
  auto press = [&]() -> Result<void> {
    if (auto down = send_keys(*kb, pacer, *codes, KEY_STATE_PRESSED); !down) return down;
    return pacer.roundtrip();
  };
  // No guard holds the keys yet: let go of them here.
  if (auto pressed = press(); !pressed) return failed(*kb, pacer, std::move(pressed.error()));

  auto held = std::make_unique<ModifierGuard::Held>();
  held->session = &session;
  held->queue = queue;
  held->keyboard = std::move(*kb);
  return ModifierGuard(std::move(held));
}

}  // namespace paneweld
