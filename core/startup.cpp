#include "core/startup.h"

#include "core/context.h"
#include "core/ctrl_c.h"

namespace sv {

int program_entry(int, char**) { return 1; }

}  // namespace sv
