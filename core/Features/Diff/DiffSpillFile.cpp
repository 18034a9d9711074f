/*
 * Builds fresh paths in the temporary folder and opens them exclusively; a caller passes the
 * result of NewTempPath to CreateExclusive and then owns the descriptor.
 */
#include "core/Features/Diff/DiffSpillFile.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/ScratchFolder.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Text/TextUtil.h"

namespace kavel {

std::string DiffSpillFile::NewTempPath(std::string_view prefix, std::string_view extension) {
    std::string name(prefix);
    name += TextUtil::ToHexLower(posix::NewUuidV7());
    name += extension;
    // Trailing slashes are cut so that the join adds just one: "/tmp/" gives "/tmp/<name>".
    std::string folder = posix::TempDirectory();
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    return folder + "/" + name;
}

posix::UniqueFd DiffSpillFile::CreateExclusive(const std::string& path) {
    try {
        // Only a missing folder is reworded below; other errors, such as a name already taken,
        // reach the caller unchanged.
        return posix::OpenFile(path, posix::OpenMode::CreateNew, 0600, posix::FollowLinks::No);
    } catch (const FileNotFoundError&) {
        throw IoError(MissingFolderMessage(path));
    } catch (const DirectoryNotFoundError&) {
        throw IoError(MissingFolderMessage(path));
    }
}

std::string DiffSpillFile::MissingFolderMessage(const std::string& path) {
    return ScratchFolder::MissingTemporaryFolderMessage(PathText::GetDirectoryName(path));
}

} // namespace kavel
