/*
 * Decides whether a backslash in a typed path belongs to a name or separates folders, by looking
 * the path up with its backslashes kept. Resolve and ResolveNormalized both put that question to
 * NamesEntry, which asks the working folder first and the snapshot trees second. Snapshot state is
 * built on demand: pending sequence numbers turn into root tree hashes, and one navigator then
 * serves them all. Lookups change these members without a lock, so concurrent calls on one object
 * need outside locking.
 */
#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/PosixBeneath.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/ScopedLogicalPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel {

TypedSnapshotPaths::TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive)
    : m_reader(&reader) {
    // Otherwise the list stays empty, and NamesSnapshotEntry answers false without using the
    // reader.
    if (caseSensitive && !rootTreeHash.empty()) m_rootTreeHashes.push_back(std::move(rootTreeHash));
}

TypedSnapshotPaths::TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive,
                                       std::string workingFolderRoot)
    : TypedSnapshotPaths(reader, std::move(rootTreeHash), caseSensitive) {
    m_workingFolderRoot = std::move(workingFolderRoot);
}

TypedSnapshotPaths::TypedSnapshotPaths(std::optional<std::string> manifestDbPath,
                                       std::vector<std::int64_t> caseSensitiveSeqs,
                                       std::optional<std::string> workingFolderRoot)
    : m_manifestDbPath(std::move(manifestDbPath)),
      m_pendingSeqs(std::move(caseSensitiveSeqs)),
      m_workingFolderRoot(std::move(workingFolderRoot)) {
    // NamesSnapshotEntry dereferences the path whenever sequence numbers are pending, so numbers
    // without a path are refused here.
    if (!m_pendingSeqs.empty() && !m_manifestDbPath) throw ArgumentNullError("manifestDbPath");
}

// Defined here because the header only forward-declares ManifestDbReader, and destroying
// m_ownReader needs the complete type.
TypedSnapshotPaths::~TypedSnapshotPaths() = default;

std::string TypedSnapshotPaths::Resolve(std::string_view typed, const CancellationToken& token) {
    std::string reading = TextUtil::ReplaceChar(typed, '\\', '/');
    // A path without a backslash is unchanged by folding and costs no lookup. For a\b, folding
    // gives a/b, and the typed text is restored only if an entry named a\b exists. The normalised
    // form serves the lookup alone.
    if (reading != typed && NamesEntry(ManifestDbPath::NormalizeRelPath(typed, BackslashRule::NameCharacter), token)) {
        reading = std::string(typed);
    }
    if (ScopedLogicalPath::NamesOnlyRoot(reading)) throw InvalidOperationError(ScopedLogicalPath::EmptyPathMessage(typed));
    return reading;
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
    // An absent or unmatched reading falls through to Normalize, which starts again from the typed
    // text.
    if (unfolded && NamesEntry(*unfolded, token)) return std::move(*unfolded);
    return ScopedLogicalPath::Normalize(typed, allowEmpty);
}

bool TypedSnapshotPaths::NamesEntry(const std::string& unfolded, const CancellationToken& token) {
    if (unfolded.empty()) return false;
    // A hit in the working folder spares opening the database.
    if (m_workingFolderRoot && NamesWorkingFolderEntry(unfolded)) return true;
    return NamesSnapshotEntry(unfolded, token);
}

bool TypedSnapshotPaths::NamesSnapshotEntry(const std::string& unfolded, const CancellationToken& token) {
    if (!m_pendingSeqs.empty()) {
        if (!m_reader) {
            m_ownReader = std::make_unique<ManifestDbReader>(*m_manifestDbPath);
            m_reader = m_ownReader.get();
        }
        for (const std::int64_t seq : m_pendingSeqs) {
            std::string root = m_reader->GetSnapshotTreeMeta(seq, token).RootTreeHash;
            if (!root.empty()) m_rootTreeHashes.push_back(std::move(root));
        }
        // Cleared only once every tree is read: if a read throws, all numbers stay pending and the
        // next lookup starts over. A hash added twice merely repeats a search.
        m_pendingSeqs.clear();
    }
    if (m_rootTreeHashes.empty()) return false;
    if (!m_navigator) m_navigator = std::make_unique<ManifestTreeNavigator>(m_reader, true);
    for (const auto& root : m_rootTreeHashes) {
        // One snapshot holding the name is enough, so in a comparison either side can keep the
        // backslashes.
        if (m_navigator->TryGetEntry(root, unfolded, token)) return true;
    }
    return false;
}

bool TypedSnapshotPaths::NamesWorkingFolderEntry(const std::string& unfolded) {
    // Only plain names: "." or ".." would climb where the lookup must not go.
    for (const auto& name : TextUtil::Split(unfolded, '/')) {
        if (name.empty() || name == "." || name == "..") return false;
    }
    // The descriptor is kept, so later lookups start from the same directory even if its path is
    // renamed meanwhile.
    if (!m_workingFolder) m_workingFolder = posix::OpenDirectory(*m_workingFolderRoot);
    const posix::BeneathEntry entry =
        posix::ProbeBeneath(m_workingFolder.Get(), unfolded, *m_workingFolderRoot + "/" + unfolded);
    switch (entry.kind) {
        case posix::BeneathKind::Missing:
            return false;
        case posix::BeneathKind::Link:
            // For a/b, a link at b is the entry asked for and counts; a link at a is only on the
            // way, so the path names nothing.
            return entry.offending == unfolded;  // the entry itself is the link
        default:
            return true;
    }
}

} // namespace kavel
