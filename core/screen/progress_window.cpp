/*
 * Draws the transfer bars over the pending window's rectangle and puts the old cells back
 * afterwards. progress_open saves the cells, repaints the window and forgets the old fill counts.
 * progress_update turns two amounts into a count of 0 to 23 cells and skips a bar whose count is
 * unchanged, and progress_close restores the saved cells. The three share ctx.screen.progress.
 * Nothing here flushes, so the changes reach the display at the next screen_flush.
 */
#include "core/screen/progress_window.h"

#include <algorithm>
#include <string>

#include "core/context.h"
#include "core/lang/message_ids.h"
#include "core/screen/virtual_screen.h"

namespace sv {

namespace {

constexpr int kBarColumn = 12;
constexpr int kBarCells = 23;  // between the two ends

bool active(const Context& ctx) { return ctx.settings.mailer_mode && ctx.settings.full_screen; }

// cells must lie in 0 to kBarCells, as filled_cells ensures: outside that range one of the two
// append counts would be negative and wrap to a huge size.
std::string bar_text(const ProgressIndicator& p, int cells) {
  std::string s;
  s += static_cast<char>(p.bar_chars[0]);
  s.append(static_cast<std::size_t>(cells), static_cast<char>(p.bar_chars[1]));
  s.append(static_cast<std::size_t>(kBarCells - cells), static_cast<char>(p.bar_chars[2]));
  s += static_cast<char>(p.bar_chars[3]);
  return s;
}

// (done x 23) / over as a count of 0 to 23, wide enough that no file size overflows it.
int filled_cells(std::int64_t done, std::int64_t over) {
  if (over == 0) return 0;
  __int128 n = static_cast<__int128>(done) * kBarCells / over;
  if (n < 0) n = -n;
  return n > kBarCells ? kBarCells : static_cast<int>(n);
}

}  // namespace

void progress_open(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (!active(ctx) || !sc.pending_window) return;
  ProgressIndicator& p = sc.progress;
  p.last_cells.fill(-1);
  if (ctx.settings.box_type == 0)
    p.bar_chars = {'[', '*', ' ', ']'};
  else
    p.bar_chars = {'[', 0xDB, 0xB0, ']'};
  TextWindow& w = *sc.pending_window;
  // A second open keeps the cells the first one covered.
  if (!p.saved) p.saved = save_screen_region(ctx, w.top, w.left, w.bottom - w.top + 1, w.right - w.left + 1);
  // The box goes first so that its fresh top edge wipes the old title, which may be longer than
  // the new one.
  window_box(ctx, w, ctx.settings.box_type, ctx.settings.colors[9]);
  window_center_title(ctx, w, ctx.msg(msg::kProgressIndicator));
  window_fill(ctx, w, ' ', ctx.settings.colors[3]);
  static constexpr int kLabels[] = {msg::kProgress0100, msg::kTxCurrent502, msg::kTxHold, msg::kRxCurrent503,
                                    msg::kRxHold};
  for (int row = 0; row < 5; ++row) window_puts_at(ctx, w, row, 0, ctx.msg(kLabels[row]));
}

void progress_update(Context& ctx, std::int64_t total, std::int64_t done, int row) {
  ScreenState& sc = ctx.screen;
  if (!active(ctx) || !sc.pending_window || row < 1 || row > 4) return;
  ProgressIndicator& p = sc.progress;
  TextWindow& w = *sc.pending_window;
  int& last = p.last_cells[static_cast<std::size_t>(row)];
  const std::string blanks(kBarCells + 2, ' ');
  int cells;
  if (row == kProgressTxCurrent || row == kProgressRxCurrent) {
    if (done >= total) {
      window_puts_at(ctx, w, row, kBarColumn, blanks);
      // Forgotten, so the next file's bar draws whatever its first count is.
      last = -1;
      return;
    }
    cells = filled_cells(done, total);
  } else {
    if (total == -1 || done == -1) {
      window_puts_at(ctx, w, row, kBarColumn, ctx.msg(msg::kNotAvailable));
      last = -1;
      return;
    }
    if (done <= 0) {
      window_puts_at(ctx, w, row, kBarColumn, blanks);
      last = -1;
      return;
    }
    // Taking the larger amount as the scale keeps the bar full when more was moved than announced:
    // 450 of 300 gives 450 x 23 / 450 = 23.
    cells = filled_cells(done, std::max(total, done));
  }
  if (cells == last) return;
  last = cells;
  window_puts_at(ctx, w, row, kBarColumn, bar_text(p, cells));
}

// The restore consumes the saved cells, and the emptied pointer lets the next open save afresh.
void progress_close(Context& ctx) {
  ScreenState& sc = ctx.screen;
  if (!active(ctx) || !sc.progress.saved) return;
  restore_screen_region(ctx, std::move(sc.progress.saved));
  sc.progress.saved.reset();
}

}  // namespace sv
