/*
 * Deletes the registered folders on destruction unless Completed is set, so an early return or
 * exception leaves none registered behind.
 */
#include "cli/Commands/SnapshotFolderRollback.h"

#include <algorithm>
#include <vector>

#include "core/Common/SafeFs.h"
#include "core/Common/TextUtil.h"

namespace kavel::cli {

SnapshotFolderRollback::~SnapshotFolderRollback() {
    if (!Completed) Abort();
}

void SnapshotFolderRollback::RegisterDirectory(const std::string& path) {
    if (!TextUtil::IsBlank(path)) m_paths.insert(path);
}

void SnapshotFolderRollback::Abort() noexcept {
    std::vector<std::string> paths(m_paths.begin(), m_paths.end());
    m_paths.clear();
    // A nested path is longer than its parent's, so inner folders are deleted before outer ones.
    std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& path : paths) SafeFs::DeleteTreeNoFollowSymlink(path);
}

} // namespace kavel::cli
