#pragma once
// The phone list of terminal mode: up to ten numbers, node addresses or sysop names that
// the scan dials in turn until one answers, and ten sets of them saved beside the
// configuration.
#include <string>

namespace sv {

struct Context;

// A set file is exactly ten records of this size: the entry's text, then NUL bytes.
inline constexpr std::size_t kPhoneRecordSize = 36;

// The editor and dialler; 1 when a connection was made, 0 otherwise.
int phone_list_scan(Context& ctx);
// Set n (0 to 9) read into the list; 0 on success. Quiet without verbose (start-up).
// Records the file holds replace their entries even when it ends early.
int load_phone_set(Context& ctx, int n, bool verbose);
// The list written to set n (0 to 9) through a temporary file and a rename; 0 on success.
int save_phone_set(Context& ctx, int n);
// The name of set file n (0 to 9).
std::string phone_set_name(const Context& ctx, int n);
void wait_for_enter(Context& ctx);

}  // namespace sv
