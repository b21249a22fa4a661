#include "core/subsystems.h"

#include "core/context.h"

namespace sv {

void install_subsystems(Context&) {}

}  // namespace sv
