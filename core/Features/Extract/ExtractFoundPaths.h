#pragma once
// Which of the paths an extract was asked for its output folder holds once it completed. A symbolic
// link written there counts as extracted (the file pipeline does not see links, so its own skip
// count would count them as missing).

#include <cstddef>
#include <string>
#include <vector>

namespace kavel {

struct ExtractFoundPaths {
    std::vector<std::string> Files;    // requested files the folder holds
    std::vector<std::string> Dirs;     // requested folders the folder holds
    std::vector<std::string> Missing;  // requested paths it lacks: the files first, then the folders
    std::size_t MissingFiles = 0;      // requested files it lacks, a path asked for twice counted once
};

} // namespace kavel
