#include "input/keyboard.h"

namespace paneweld {

struct ModifierGuard::Held {};
ModifierGuard::ModifierGuard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ModifierGuard::ModifierGuard(ModifierGuard&&) noexcept = default;
ModifierGuard& ModifierGuard::operator=(ModifierGuard&&) noexcept = default;
ModifierGuard::~ModifierGuard() = default;

Result<KeyResult> key_sequence(WaylandSession&, const std::string&, std::optional<uint32_t>) {
  return errorchain::fail("key-sequence: not built yet");
}
Result<TypeResult> type_text(WaylandSession&, const std::string&, uint64_t) {
  return errorchain::fail("type: not built yet");
}
Result<KeyResult> hold_key(WaylandSession&, const std::vector<std::string>&, uint64_t) {
  return errorchain::fail("hold-key: not built yet");
}
Result<ModifierGuard> press_modifiers(WaylandSession&, const std::vector<std::string>&) {
  return errorchain::fail("modifiers: not built yet");
}

}  // namespace paneweld
