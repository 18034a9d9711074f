// ManifestDbReader: external tree objects (payloads above 4 MiB kept in the tree object store
// next to the database instead of in the `trees` table).

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include "core/Common/Base/Errors.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"

namespace kavel {

namespace {
// The store only reads here; the level matters to nobody but is the system's one for trees.
constexpr int kTreeStoreCompressionLevel = 4;
} // namespace

std::shared_ptr<ZstdTreeObjectStore> ManifestDbReader::GetTreeStoreOrThrow() {
    std::lock_guard lock(m_mutex);
    if (m_treeStore) return m_treeStore;
    auto root = TryGetTreeStoreRootFromDbPath(m_dbPath);
    if (!root) throw InvalidOperationError("Cannot derive tree store root from manifest.db path.");
    m_treeStore = std::make_shared<ZstdTreeObjectStore>(*root, kTreeStoreCompressionLevel);
    return m_treeStore;
}

std::unique_ptr<IReadStream> ManifestDbReader::OpenExternalTreeStream(const std::string& treeHash) {
    return GetTreeStoreOrThrow()->OpenTreeReadStream(treeHash);
}

std::vector<std::uint8_t> ManifestDbReader::LoadExternalTree(const std::string& treeHash, std::int64_t entryCount,
                                                             const CancellationToken& token) {
    return GetTreeStoreOrThrow()->LoadTree(treeHash, TreePayloadCodec::MaxPayloadSize(entryCount), token);
}

} // namespace kavel
