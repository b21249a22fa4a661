#pragma once
// The progress indicator of a mail session in the full-screen mailer display: four bars of
// 25 characters in the place of the "Pending Outbound Mail" window, for the file being sent,
// the mail on hold for the remote, the file being received and the mail the remote holds
// for us. Outside the full-screen mailer display every call does nothing.
#include <cstdint>

namespace sv {

struct Context;

// The bar rows.
constexpr int kProgressTxCurrent = 1;
constexpr int kProgressTxHold = 2;
constexpr int kProgressRxCurrent = 3;
constexpr int kProgressRxHold = 4;

// Shows the indicator (the cells under it are kept) with its labels and no bars yet.
void progress_open(Context& ctx);
// Redraws one row's bar. Rows 1 and 3: total = the file's size, done = the position; done
// at or past the total blanks the bar. Rows 2 and 4: the amount on hold and the amount
// moved of it; -1 in either shows "[---- not available ----]", more than the total a full
// bar. A bar is drawn only when its count of filled cells changed.
void progress_update(Context& ctx, std::int64_t total, std::int64_t done, int row);
// Puts back what the indicator covered. A close without an open does nothing.
void progress_close(Context& ctx);

}  // namespace sv
