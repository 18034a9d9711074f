#include "cli/Program.h"

#include <cstdio>

namespace kavel::cli {

int RunProgram(const std::vector<std::string>&) {
    std::printf("kavel %s\n", KAVEL_VERSION);
    return 0;
}

} // namespace kavel::cli
