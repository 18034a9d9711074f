#include "core/Features/Extract/ExtractOutputFolder.h"

#include <algorithm>
#include <optional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Fs/NestedWorkspaceGuard.h"
#include "core/Common/Fs/PathProbe.h"
#include "core/Common/Fs/SafeFs.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Text/PathText.h"
#include "core/Common/Workspace/KavelPaths.h"

namespace kavel {

ExtractOutputFolder::ExtractOutputFolder(const std::string& workspaceRoot, const std::string& typedOutput) {
    std::optional<posix::FileStatus> outputStatus;
    bool danglingLink = false;
    std::optional<std::string> blockingKavel;
    const std::string kavelRoot = KavelPaths::GetKavelRoot(workspaceRoot);
    try {
        m_path = PathText::NormalizeRoot(typedOutput);
        const std::string kavelReal = posix::RealPath(kavelRoot).value_or(kavelRoot);
        const std::string outputReal = PathProbe::RealPathOfDeepestAncestor(m_path);
        if (PathText::IsUnderDirectory(m_path, kavelRoot) || PathText::IsUnderDirectory(outputReal, kavelReal)) {
            blockingKavel = kavelRoot;
        } else {
            NestedWorkspaceGuard workspaces("/");
            blockingKavel = workspaces.CoveringFolder(m_path.substr(1));
            if (!blockingKavel) blockingKavel = workspaces.CoveringFolder(outputReal.substr(1));
            if (blockingKavel) blockingKavel = "/" + *blockingKavel;
        }
        if (!blockingKavel) {
            outputStatus = posix::Stat(m_path);
            danglingLink = !outputStatus && posix::Lstat(m_path).has_value();
        }
    } catch (const KavelError& error) {
        m_refusal = ExtractOutputRefusal::InvalidPath;
        m_detail = error.what();
        return;
    }
    if (blockingKavel) {
        m_refusal = ExtractOutputRefusal::UnderKavel;
        m_detail = *blockingKavel;
        return;
    }
    if (danglingLink) {
        m_refusal = ExtractOutputRefusal::DanglingLink;
        return;
    }
    bool outputNotEmpty = false;
    if (outputStatus) {
        try {
            outputNotEmpty = outputStatus->kind != posix::FileKind::Directory || !posix::ListDirectory(m_path).empty();
        } catch (const KavelError&) {
            outputNotEmpty = true;
        }
    }
    if (outputNotEmpty) {
        m_refusal = ExtractOutputRefusal::NotEmpty;
        return;
    }

    try {
        posix::MakeDirectories(m_path);
    } catch (const KavelError& error) {
        m_refusal = ExtractOutputRefusal::NotCreated;
        m_detail = error.what();
        return;
    }
    m_made = true;
    m_createdByRun = !outputStatus.has_value();
}

ExtractOutputFolder::~ExtractOutputFolder() {
    if (!m_completed) Abort();
}

void ExtractOutputFolder::Abort() noexcept {
    if (!m_made) return;
    m_made = false;
    try {
        auto status = posix::Lstat(m_path);
        if (status && m_createdByRun) {
            SafeFs::DeleteTreeNoFollowSymlink(m_path);
        } else if (status && status->kind == posix::FileKind::Directory) {
            // Emptied below the folder's own descriptor: a folder swapped for a link after the
            // listing is never followed.
            const posix::UniqueFd opened = posix::OpenDirectory(m_path, posix::FollowLinks::No);
            SafeFs::EmptyFolderAt(opened.Get());
        }
    } catch (...) {
        // Undoing a run that already failed: what cannot be removed stays, and the run's own error is reported.
    }
}

ExtractFoundPaths ExtractOutputFolder::FindRequested(const ManifestDbSelection& requested) const {
    ExtractFoundPaths found;
    // The folder the extract wrote into (through the user's link to it, where the output is one).
    posix::UniqueFd output;
    try {
        output = posix::OpenDirectory(m_path);
    } catch (const KavelError&) {
        // a folder gone since holds none of the paths: each is listed as missing
    }
    auto check = [&](const std::vector<std::string>& paths, bool folder, std::vector<std::string>& present) {
        // Looked up below the folder, following no link on the way: a path below an extracted link
        // is not in the output, whatever the link's target holds.
        auto kindOf = [&](const std::string& relative) {
            try {
                return posix::ProbeBeneath(output.Get(), relative, m_path + "/" + relative);
            } catch (const KavelError&) {
                return posix::BeneathEntry{};
            }
        };
        for (const auto& path : paths) {
            const posix::BeneathEntry entry = kindOf(path);
            const bool holds = entry.kind == posix::BeneathKind::Link
                                   ? entry.offending == path
                                   : entry.kind != posix::BeneathKind::Missing &&
                                         (entry.kind == posix::BeneathKind::Directory) == folder;
            if (!holds && !folder &&
                std::find(found.Missing.begin(), found.Missing.end(), path) == found.Missing.end()) {
                ++found.MissingFiles;
            }
            (holds ? present : found.Missing).push_back(path);
        }
    };
    check(requested.Files(), false, found.Files);
    check(requested.Dirs(), true, found.Dirs);
    return found;
}

} // namespace kavel
