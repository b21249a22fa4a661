#pragma once
// Reading text typed into a window field, and the short pause that a key or a received
// byte ends.
#include <cstdint>
#include <string>

namespace sv {

struct Context;
struct TextWindow;

// Reads up to length characters into a field of underscores at (row, col): printable keys
// are taken upper-cased, BS and Left take the last one back, Enter ends, Esc abandons.
// Returns 0 with text entered, 1 when the input was empty or abandoned.
int window_input_line(Context& ctx, TextWindow& w, int row, int col, std::string& text, int length);
// The same with Tab completing a file name: the first Tab finds the first entry matching
// the text typed (with "*" added when it has none), each further Tab the next one. A
// completion longer than the field is cut to it. With keep_case the keys are taken as
// typed (a path of this system's own file names).
int window_input_field(Context& ctx, TextWindow& w, int row, int col, std::string& text, int length,
                       bool keep_case = false);

// Flushes the screen and waits up to hundredths of a second: returns the key pressed, or
// -1 when the time ran out or a byte arrived on the line (the byte stays unread).
int pause_for_key(Context& ctx, std::uint16_t hundredths);

}  // namespace sv
