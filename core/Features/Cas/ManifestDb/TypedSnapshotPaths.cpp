#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"

#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/ScopedLogicalPath.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

TypedSnapshotPaths::TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive)
    : m_navigator(&reader, caseSensitive), m_rootTreeHash(std::move(rootTreeHash)), m_caseSensitive(caseSensitive) {}

TypedSnapshotPaths::TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive,
                                       std::string workingFolderRoot)
    : TypedSnapshotPaths(reader, std::move(rootTreeHash), caseSensitive) {
    m_workingFolderRoot = std::move(workingFolderRoot);
}

std::string TypedSnapshotPaths::Resolve(std::string_view typed, const CancellationToken& token) {
    if (typed.find('\\') == std::string_view::npos) return std::string(typed);
    if (NamesEntry(ManifestDbPath::NormalizeRelPath(typed, BackslashRule::NameCharacter), token)) {
        return std::string(typed);
    }
    return TextUtil::ReplaceChar(typed, '\\', '/');
}

std::vector<std::string> TypedSnapshotPaths::Resolve(const std::vector<std::string>& typed,
                                                     const CancellationToken& token) {
    std::vector<std::string> out;
    out.reserve(typed.size());
    for (const auto& path : typed) out.push_back(Resolve(path, token));
    return out;
}

std::optional<std::vector<std::string>> TypedSnapshotPaths::Resolve(const std::optional<std::vector<std::string>>& typed,
                                                                    const CancellationToken& token) {
    if (!typed) return std::nullopt;
    return Resolve(*typed, token);
}

std::string TypedSnapshotPaths::ResolveNormalized(std::string_view typed, bool allowEmpty,
                                                  const CancellationToken& token) {
    auto unfolded = ScopedLogicalPath::NormalizeUnfolded(typed, allowEmpty);
    if (unfolded && NamesEntry(*unfolded, token)) return std::move(*unfolded);
    return ScopedLogicalPath::Normalize(typed, allowEmpty);
}

bool TypedSnapshotPaths::NamesEntry(const std::string& unfolded, const CancellationToken& token) {
    if (unfolded.empty()) return false;
    if (m_workingFolderRoot && NamesWorkingFolderEntry(unfolded)) return true;
    return m_caseSensitive && !m_rootTreeHash.empty() && m_navigator.TryGetEntry(m_rootTreeHash, unfolded, token);
}

bool TypedSnapshotPaths::NamesWorkingFolderEntry(const std::string& unfolded) {
    // Only plain names: "." or ".." would climb where the lookup must not go.
    for (const auto& name : TextUtil::Split(unfolded, '/')) {
        if (name.empty() || name == "." || name == "..") return false;
    }
    if (!m_workingFolder) m_workingFolder = posix::OpenDirectory(*m_workingFolderRoot);
    const posix::BeneathEntry entry =
        posix::ProbeBeneath(m_workingFolder.Get(), unfolded, *m_workingFolderRoot + "/" + unfolded);
    switch (entry.kind) {
        case posix::BeneathKind::Missing:
            return false;
        case posix::BeneathKind::Link:
            return entry.offending == unfolded;  // the entry itself is the link
        default:
            return true;
    }
}

} // namespace kavel
