#include "core/Features/Save/SnapshotFolderRollback.h"

#include <algorithm>

#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

SnapshotFolderRollback::~SnapshotFolderRollback() {
    if (!Completed) Abort();
}

void SnapshotFolderRollback::RegisterDirectory(const std::string& path) {
    if (!TextUtil::IsBlank(path)) m_paths.insert(path);
}

void SnapshotFolderRollback::Abort() noexcept {
    // The longest path first, without allocating: a run whose memory ran out aborts here.
    while (!m_paths.empty()) {
        const auto longest = std::max_element(m_paths.begin(), m_paths.end(),
                                              [](const auto& a, const auto& b) { return a.size() < b.size(); });
        SafeFs::DeleteTreeBelow(m_root, *longest);
        m_paths.erase(longest);
    }
}

} // namespace kavel
