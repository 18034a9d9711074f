/*
 * Hands garbage collection the workspace's manifest database as a single reference, once the root
 * is known to be given and the database to be there.
 */
#include "core/Features/Gc/FileSystemGcManifestSource.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

void FileSystemGcManifestSource::EnumerateManifests(const std::string& workspaceRoot,
                                                    const std::function<void(const GcManifestRef&)>& onManifest,
                                                    const CancellationToken& token) {
    if (TextUtil::IsBlank(workspaceRoot)) throw ArgumentError("workspaceRoot is required.", "workspaceRoot");
    token.ThrowIfCancellationRequested();
    const std::string path = KavelPaths::GetManifestDbPath(workspaceRoot);
    // Raises instead of returning quietly: with no callback, the caller could not tell a missing
    // database from a workspace without manifests.
    if (!posix::Lstat(path)) {
        throw FileNotFoundError("manifest.db not found. This workspace is not migrated or is corrupted. ('" + path + "')");
    }
    onManifest(GcManifestRef{path});
}

} // namespace kavel
