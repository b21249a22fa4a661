// Feeds what a remote sends in terminal mode to the terminal's interpreter on a small
// memory display: the cursor stays on the screen, the scroll region inside it, nothing
// but cells and cursor moves reach the display, and our own text after the stream is
// drawn where the cursor stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/context.h"
#include "core/mailer/terminal_screen.h"
#include "core/screen/virtual_screen.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sv::FakeClock clock;
  sv::Environment env = sv::Environment::from_list({});
  sv::FakeProcessRunner runner;
  sv::MemoryConsoleOut out;
  sv::Context ctx(clock, env, runner, out);
  auto video = std::make_unique<sv::MemoryVideo>(12, 40);
  sv::MemoryVideo* shown = video.get();
  ctx.screen.video = std::move(video);
  ctx.screen.video->open_screen();
  sv::screen_init(ctx, 12, 40);
  sv::TerminalScreen term;
  term.attach(ctx);
  for (std::size_t i = 0; i < size; ++i) {
    term.remote_byte(ctx, data[i]);
    const sv::TerminalScreenState& t = term.state();
    check(t.cursor.row >= 0 && t.cursor.row < t.rows && t.cursor.col >= 0 && t.cursor.col < t.cols);
    check(t.top >= 0 && t.top <= t.bottom && t.bottom < t.rows);
  }
  term.flush(ctx);
  // The bell is the one text a remote may ring on the display.
  for (char c : shown->text_written) check(c == '\a');
  const int row = term.state().cursor.row;
  term.local_text(ctx, "\x18\r!");
  check(sv::cell_char(sv::screen_cell(ctx, row, 0)) == '!' || term.state().cursor.row != row);
  return 0;
}
