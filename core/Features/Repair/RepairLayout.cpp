/*
 * Creates or checks a fixed list of repair folders below a workspace root. Both operations reject
 * a blank root, normalize it and then walk the same list, so a folder added there is covered by
 * both.
 */
#include "core/Features/Repair/RepairLayout.h"

#include <array>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDurable.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

namespace {

// The repair folders relative to the workspace root.
constexpr std::array<std::string_view, 5> kFolders = {
    ".kavel/store/repair/shards",
    ".kavel/store/repair",
    ".kavel/tmp/repair",
    ".kavel/tmp/repair/rollback",
    ".kavel/tmp/repair-run",
};

} // namespace

void RepairLayout::ValidateWorkspaceRoot(std::string_view workspaceRoot) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("Workspace root must not be null or empty.", "workspaceRoot");
}

void RepairLayout::Ensure(std::string_view workspaceRoot) {
    ValidateWorkspaceRoot(workspaceRoot);
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    for (auto folder : kFolders) posix::OpenDirectoryBeneathDurably(root, folder);
}

void RepairLayout::EnsureNoLinkedFolders(std::string_view workspaceRoot) {
    ValidateWorkspaceRoot(workspaceRoot);
    const std::string root = PathText::NormalizeRoot(workspaceRoot);
    for (auto folder : kFolders) {
        std::string path = root;
        std::size_t start = 0;
        // Checks one path component per pass, starting below the root, which is itself not
        // checked. For ".kavel/tmp/repair" the passes look at .kavel, then .kavel/tmp, then
        // .kavel/tmp/repair, so a link in the middle is caught before anything beneath it is
        // looked at.
        while (start < folder.size()) {
            std::size_t end = folder.find('/', start);
            if (end == std::string_view::npos) end = folder.size();
            path = PathText::Combine(path, folder.substr(start, end - start));
            start = end + 1;
            auto status = posix::Lstat(path);
            // Ends only this folder's walk; the remaining folders are still checked.
            if (!status) break;  // nothing further down exists
            if (status->kind != posix::FileKind::Directory) throw IoError(posix::UnsafeLinkMessage(path));
        }
    }
}

} // namespace kavel
