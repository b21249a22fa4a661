#pragma once
// Handing a call to another program: a human caller to the BBS, a recognised caller to an
// external mailer, either run here ("spawn", the program gets the line as its standard
// input and output and the mailer takes it back afterwards) or left to the batch file
// that started the mailer (a batch line and an errorlevel exit). Also the two steps every
// program run shares (giving the port, screen and logs away and taking them back), and
// the external protocol programs of terminal mode with their control file.
#include <cstdint>
#include <string>
#include <string_view>

namespace sv {

struct Context;

// Letters, digits and "/._+-" of a connect text: what may stand in a batch line.
std::string batch_safe_text(std::string_view text);

// The values handed to the BBS and the external mailer.
struct HandOffFigures {
  std::uint32_t port_rate = 0;
  std::uint32_t connect_rate = 0;
  std::uint32_t port_number = 0;
  std::int16_t minutes_to_event = 0;
};
HandOffFigures hand_off_figures(Context& ctx);

// Waits for the output to leave and the remote to settle; false (logged) when the watched
// carrier went.
bool settle_line(Context& ctx, bool watch_carrier);

void hand_off_to_bbs(Context& ctx);
void hand_off_to_external_mailer(Context& ctx, std::int16_t errorlevel, std::int16_t watch_carrier);

// Before a program runs: the port released (or, with hand_line, lent to the program: the
// descriptor to give it is returned, -1 otherwise; with "share" the port stays open),
// the terminal given back, the video driver closed, the per-task logs merged and the logs
// closed.
int release_for_spawn(Context& ctx, bool hand_line = false);
// After it: the port back (a driver that is gone ends the mailer with exit code 1), the
// logs reopened, the line rate programmed, the screen redrawn, ReadLog replayed.
void resume_after_spawn(Context& ctx);

void build_protocol_menu(Context& ctx);
void run_external_protocol(Context& ctx, const std::string& direction, std::uint8_t letter, const std::string& file);

}  // namespace sv
