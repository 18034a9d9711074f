#pragma once
// One extract, as the extract command asks for it: which snapshot, which of its paths, how many
// files at once.

#include <optional>
#include <string>
#include <vector>

namespace kavel {

struct ExtractRequest {
    std::string ManifestPath;
    std::string Space;
    std::string Selector;                           // by SnapshotSelectorSyntax::kExtract
    std::optional<std::vector<std::string>> Files;  // typed files; none with no Dirs either: the whole snapshot
    std::optional<std::vector<std::string>> Dirs;   // typed folders
    int Parallelism = 1;                            // the effective degree, already clamped
};

} // namespace kavel
