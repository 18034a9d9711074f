#include "core/Features/Cas/ManifestDb/TypedSnapshotPaths.h"

#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbPath.h"

namespace kavel {

TypedSnapshotPaths::TypedSnapshotPaths(ManifestDbReader& reader, std::string rootTreeHash, bool caseSensitive)
    : m_navigator(&reader, caseSensitive), m_rootTreeHash(std::move(rootTreeHash)), m_caseSensitive(caseSensitive) {}

std::string TypedSnapshotPaths::Resolve(std::string_view typed, const CancellationToken& token) {
    if (typed.find('\\') == std::string_view::npos) return std::string(typed);
    if (m_caseSensitive && !m_rootTreeHash.empty()) {
        const std::string unfolded = ManifestDbPath::NormalizeRelPath(typed, BackslashRule::NameCharacter);
        if (!unfolded.empty() && m_navigator.TryGetEntry(m_rootTreeHash, unfolded, token)) return std::string(typed);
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

} // namespace kavel
