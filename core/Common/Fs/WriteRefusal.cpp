/*
 * Words a refused write by its errno: a read-only file system is told by its folder, and every
 * other number falls through to the permission text, so only an errno already known to be a
 * refusal belongs here.
 */
#include "core/Common/Fs/WriteRefusal.h"

#include "core/Common/Posix/PosixHost.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

std::string WriteRefusal::InWorkspace(int errorNumber, std::string_view root, const std::string& refusedPath) {
    if (posix::IsReadOnlyFileSystem(errorNumber)) {
        return "The workspace is on a read-only file system: '" + KavelPaths::GetKavelRoot(root) + "'.";
    }
    return "No permission to write '" + refusedPath + "'.";
}

std::string WriteRefusal::InTemporaryFolder(int errorNumber, const std::string& folder) {
    if (posix::IsReadOnlyFileSystem(errorNumber)) {
        return "The temporary folder is on a read-only file system: '" + folder + "'.";
    }
    return "No permission to write '" + folder + "'.";
}

} // namespace kavel
