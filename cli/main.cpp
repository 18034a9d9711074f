#include "cli/Program.h"

#include "core/Common/KavelOsMemory.h"

int main(int argc, char** argv) {
    // Before any thread: under `ulimit -v` the allocator's per-thread reservations fill the limit,
    // and in a small memory cgroup the buffers it keeps after they are freed.
    kavel::KavelOsMemory::FitAllocatorToMemoryLimits();
    return kavel::cli::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
