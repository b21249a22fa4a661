/*
 * Passes the command line to program_entry and returns its exit code.
 */
#include "core/startup.h"

int main(int argc, char** argv) { return sv::program_entry(argc, argv); }
