#pragma once
// Connects the full-screen display to the places start-up, the modem, the rates, the
// outbound, the scheduler, the serial layer and the log leave for it.
namespace sv {

struct Context;

void install_screen(Context& ctx);

}  // namespace sv
