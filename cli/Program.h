#pragma once
#include <string>
#include <vector>

namespace kavel::cli {

// Runs kavel with the arguments after the program name; returns the exit code.
int RunProgram(const std::vector<std::string>& args);

} // namespace kavel::cli
