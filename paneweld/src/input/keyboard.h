// The virtual keyboard and the keyboard subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "wayland.h"

namespace paneweld {

Result<KeyResult> key_sequence(WaylandSession& session, const std::string& keys,
                               std::optional<uint32_t> repeat);
Result<TypeResult> type_text(WaylandSession& session, const std::string& text, uint64_t delay_ms);
Result<KeyResult> hold_key(WaylandSession& session, const std::vector<std::string>& keys,
                           uint64_t duration_ms);

// Modifier keys held down until the guard is dropped, which releases them.
class ModifierGuard {
 public:
  struct Held;
  explicit ModifierGuard(std::unique_ptr<Held> held);
  ModifierGuard(ModifierGuard&&) noexcept;
  ModifierGuard& operator=(ModifierGuard&&) noexcept;
  ~ModifierGuard();

 private:
  // Releases the held keys, last pressed first, and waits for the compositor.
  void release_modifiers();
  std::unique_ptr<Held> held_;
};

Result<ModifierGuard> press_modifiers(WaylandSession& session,
                                      const std::vector<std::string>& names);

}  // namespace paneweld
