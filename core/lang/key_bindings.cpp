#include "core/lang/key_bindings.h"

#include "core/context.h"

namespace sv {

const KeyTable* set_key_table(Context& ctx, const KeyTable* table) {
  const KeyTable* old = ctx.messages.active_key_table;
  ctx.messages.active_key_table = table;
  return old;
}

std::uint16_t translate_key(const Context& ctx, std::uint16_t key) {
  // The grey cursor keys of an enhanced keyboard come with E0h as their character: they
  // are the same keys as the keypad's, by their scan code.
  if ((key & 0x00FF) == 0xE0 && (key & 0xFF00) != 0)
    key &= 0xFF00;
  else if (key & 0x00FF)
    key &= 0x00FF;
  const KeyTable* table = ctx.messages.active_key_table;
  if (!table) return key;
  for (const KeyBinding& b : table->records)
    if (b.key == key) return b.command;
  return key;
}

}  // namespace sv
