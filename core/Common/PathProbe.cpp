/*
 * Reduces one Lstat result to a yes or no.
 */
#include "core/Common/PathProbe.h"

#include "core/Common/Posix/Posix.h"

namespace kavel {

bool PathProbe::IsDirectoryNoFollow(const std::string& path) noexcept {
    try {
        auto status = posix::Lstat(path);
        return status && status->kind == posix::FileKind::Directory;
    } catch (const std::exception&) {
        // An Lstat error escaping noexcept would end the program.
        return false;
    }
}

} // namespace kavel
