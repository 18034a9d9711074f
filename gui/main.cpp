/*
 * Passes the arguments to Program::Main and returns its result as exit code.
 */
#include "gui/Program.h"

int main(int argc, char** argv) { return kavel::gui::Program::Main(argc, argv); }
