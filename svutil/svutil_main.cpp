/*
 * Hands the command line, a console output and ctl_command to svutil_main and returns its result.
 */
#include <string>
#include <vector>

#include "platform/console_out.h"
#include "svutil/control_files.h"
#include "svutil/language_compiler.h"

int main(int argc, char** argv) {
  sv::StdConsoleOut out;
  return sv::svutil_main(std::vector<std::string>(argv, argv + argc), out, sv::ctl_command);
}
