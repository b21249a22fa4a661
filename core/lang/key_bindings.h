#pragma once
// Keystrokes to commands through the key table of the mode in force.
#include <cstdint>

#include "core/lang/language_block.h"

namespace sv {

struct Context;

// Installs a table (terminal or mailer keys of the language block) and returns the one
// in force before, so that a mode can put it back when it ends.
const KeyTable* set_key_table(Context& ctx, const KeyTable* table);

// The command bound to a keyboard code (character in the low byte, scan code in the
// high byte), or the key itself; a character key is looked up, and returned, by its
// character alone. The first binding of a key wins.
std::uint16_t translate_key(const Context& ctx, std::uint16_t key);

}  // namespace sv
