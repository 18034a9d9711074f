#pragma once
// A path filter for snapshot walks and enumerations: exact file paths and folders (a folder names
// itself and everything below it). Paths are '/'-separated, relative to the snapshot root, already
// normalised by the caller and never empty. An empty selection selects everything.

#include <string>
#include <utility>
#include <vector>

namespace kavel {

class ManifestDbSelection {
public:
    ManifestDbSelection() = default;
    ManifestDbSelection(std::vector<std::string> files, std::vector<std::string> dirs)
        : m_files(std::move(files)), m_dirs(std::move(dirs)) {}

    const std::vector<std::string>& Files() const noexcept { return m_files; }
    const std::vector<std::string>& Dirs() const noexcept { return m_dirs; }
    bool IsEmpty() const noexcept { return m_files.empty() && m_dirs.empty(); }

private:
    std::vector<std::string> m_files;
    std::vector<std::string> m_dirs;
};

} // namespace kavel
