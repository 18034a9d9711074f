/*
 * Makes a new folder for temporary files, first under the workspace's temp root and, when writing
 * there is refused, inside a private folder in the system's temporary directory. An IoError that
 * is not a write refusal ends the constructor without trying the second place. m_path is the
 * folder to use; m_privateRoot is set only in the second case and tells the destructor what to
 * delete. A folder made in the workspace is not removed here.
 */
#include "core/Common/ScratchFolder.h"

#include <utility>

#include "core/Common/Errors.h"
#include "core/Common/KavelPaths.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixHost.h"
#include "core/Common/RandomHex.h"
#include "core/Common/SafeFs.h"
#include "core/Common/WriteRefusal.h"

namespace kavel {

namespace {

constexpr int kNameAttempts = 8;
constexpr std::string_view kPrivateRootPrefix = "kavel-tmp-";

// Makes a new folder in parent, which must exist; its path.
std::string MakeNewIn(const std::string& parent, const std::function<std::string()>& newName, unsigned permissions) {
    // When MakeDirectory returns false another name is tried, eight in all; an exception from it
    // ends the loop at once.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string candidate = parent + "/" + newName();
        if (posix::MakeDirectory(candidate, permissions)) return candidate;
    }
    throw IoError("Cannot create a temporary folder in '" + parent + "'.");
}

// Scratch files never go through a symbolic link out of the workspace's .kavel folder.
void RequireFolderOrNothing(const std::string& path) {
    const auto status = posix::Lstat(path);
    if (status && status->kind != posix::FileKind::Directory) {
        throw IoError("Temporary folder is not a directory: '" + path + "'.");
    }
}

} // namespace

ScratchFolder::ScratchFolder(const std::string& workspaceRoot, std::string_view area,
                             const std::function<std::string()>& newName, unsigned permissions) {
    const std::string tempRoot = KavelPaths::GetTempRoot(workspaceRoot);
    const std::string areaFolder = tempRoot + "/" + std::string(area);
    int refused = 0;
    try {
        // Both levels are checked before anything is made below them. Lstat reports a link as a
        // link, so one in either place is rejected.
        for (const std::string& folder : {tempRoot, areaFolder}) RequireFolderOrNothing(folder);
        posix::MakeDirectories(areaFolder, permissions);
        m_path = MakeNewIn(areaFolder, newName, permissions);
        return;
    } catch (const IoError& error) {
        if (!posix::IsWriteRefused(error.ErrorNumber())) throw;
        refused = error.ErrorNumber();
    }

    const std::string system = posix::TempDirectory();
    try {
        // Mode 0700 keeps other users out, as the system's temporary directory is usually shared.
        // The caller's permissions apply to the levels below.
        m_privateRoot =
            MakeNewIn(system, [] { return std::string(kPrivateRootPrefix) + RandomHex::Create32(); }, 0700);
    } catch (const DirectoryNotFoundError&) {
        throw IoError(MissingTemporaryFolderMessage(system));
    } catch (const IoError& error) {
        if (!posix::IsWriteRefused(error.ErrorNumber())) throw;
        throw IoError(WriteRefusal::InWorkspace(refused, workspaceRoot, areaFolder) + " " +
                          WriteRefusal::InTemporaryFolder(error.ErrorNumber(), system) +
                          " Set TMPDIR to a folder that kavel can write to.",
                      error.ErrorNumber());
    }
    try {
        const std::string privateArea = m_privateRoot + "/" + std::string(area);
        posix::MakeDirectory(privateArea, permissions);
        m_path = MakeNewIn(privateArea, newName, permissions);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the private root has to be removed
        // here.
        SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
        throw;
    }
}

// A moved-from string need not be empty. The exchange makes sure it is, so the source's destructor
// cannot delete the folder the new object now owns.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_privateRoot(std::exchange(other.m_privateRoot, {})) {}

ScratchFolder::~ScratchFolder() {
    if (!m_privateRoot.empty()) SafeFs::DeleteTreeNoFollowSymlink(m_privateRoot);
}

std::string ScratchFolder::MissingTemporaryFolderMessage(const std::string& folder) {
    return "The temporary folder '" + folder + "' is missing or not a folder; set TMPDIR to a folder that kavel can "
           "write to.";
}

} // namespace kavel
