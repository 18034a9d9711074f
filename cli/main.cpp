/*
 * Passes the process arguments to RunProgram and returns its result as the exit code.
 */
#include "cli/Program.h"

int main(int argc, char** argv) { return kavel::cli::RunProgram(argc, argv); }
