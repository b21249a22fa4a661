#pragma once
// The composition of the real program: fills the start-up and mode hooks with the
// subsystems this build has.
namespace sv {

struct Context;
void install_subsystems(Context& ctx);

}  // namespace sv
