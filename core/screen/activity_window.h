#pragma once
// The "Recent Activity" window's history: log lines kept in memory beyond what the window
// shows, and kept across restarts in the activity window file "%s%s.A%02X" (task
// directory, SORVATH, task number), little-endian:
//   0  4  magic 19661220h
//   4  2  number of history lines
//   6  2  line length in bytes
//   8  2  offset of the line written next
//  10  2  offset of the line shown on the window's bottom row
//  12  lines x length  the lines, each NUL-terminated text
//  end 4  magic 19661220h
// A file that does not fit the history in every field is not used.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/screen/screen_state.h"

namespace sv {

struct Context;

constexpr std::uint32_t kActivityMagic = 0x19661220;
constexpr std::size_t kActivityHeaderSize = 12;
constexpr std::size_t kActivityTrailerSize = 4;

enum class ActivityFault {
  kNone,
  kShort,         // shorter than its header and lines say
  kLong,          // bytes after the trailer
  kMagic,         // leading magic
  kGeometry,      // line count or length differ from the history's
  kOffset,        // an offset outside the lines or inside a line
  kUnterminated,  // a line without its NUL
  kTrailer,       // trailing magic
};

// The size of a file for this many lines of this length.
std::size_t activity_file_size(int lines, int line_length);
std::vector<std::uint8_t> encode_activity_file(const ActivityHistory& history);
// Reads a file for a history of lines x line_length; out is changed only when the whole
// file is sound.
ActivityFault decode_activity_file(const std::uint8_t* data, std::size_t size, int lines, int line_length,
                                   ActivityHistory& out);

std::string activity_file_name(const Context& ctx);

// Sizes the history for the activity window: max(RecentActivityLines, the window's rows)
// lines (RecentActivityLines takes the count back) of the window's width + 2 bytes, as
// many as the file's 16-bit offsets can address.
void setup_activity_history(Context& ctx);
// Blanks the window and takes the history from the file when the file is sound; a
// history longer than the window then shows its newest lines.
void load_activity_window(Context& ctx);
// Writes the file through a temporary name and a rename.
void save_activity_window(Context& ctx);
// When the history holds more lines than the window has rows: the window shows the
// history from its top line upward, the top line on the bottom row.
void redraw_activity_window(Context& ctx, TextWindow& window, const ActivityHistory& history);
void redraw_activity_window(Context& ctx);
// A new line (cut to the window's width) at the end of the history and on the window's
// bottom row; then the clock line and a flush.
void activity_add_line(Context& ctx, const std::string& text);

}  // namespace sv
