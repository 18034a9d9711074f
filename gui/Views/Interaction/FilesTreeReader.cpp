/*
 * Turns a tree hash into child folder nodes through two caches: decoded folder lists are tried
 * first, then raw payloads, then the store. Both caches are keyed by hash alone; the workspace
 * matters only when the store is read. The folder cache has its own mutex, which is not held while
 * a payload is read or decoded.
 */
#include "gui/Views/Interaction/FilesTreeReader.h"

#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/KTreeCodec.h"

namespace kavel::gui {

FilesTreeReader::FilesTreeReader(const IGuiManifestStore* store, std::int32_t payloadEntries,
                                 std::int64_t payloadBytes, int directoryMaxKeys)
    : m_store(store), m_payloads(payloadEntries, payloadBytes), m_directoryMaxKeys(directoryMaxKeys) {}

void FilesTreeReader::Clear() {
    m_payloads.Clear();
    std::lock_guard lock(m_directoryMutex);
    m_directories.clear();
}

std::optional<QByteArray> FilesTreeReader::GetPayloadCached(const QString& workspace, const QString& treeHash) {
    if (treeHash.trimmed().isEmpty()) return std::nullopt;
    QByteArray payload;
    if (m_payloads.TryGet(treeHash, payload)) return payload;
    auto read = m_store->TryGetTreePayload(workspace, treeHash);
    // A miss is not remembered, so the next call asks the store again.
    if (!read) return std::nullopt;
    m_payloads.Put(treeHash, *read);
    return read;
}

QList<FilesTreeReader::DirEntry> FilesTreeReader::GetDirEntriesCached(const QString& workspace,
                                                                      const QString& treeHash,
                                                                      const CancellationToken& token) {
    {
        // The lock ends with this block so that a slow read does not hold up other threads. Two
        // threads missing the same hash may both decode it, and the later insert replaces the
        // earlier.
        std::lock_guard lock(m_directoryMutex);
        const auto found = m_directories.constFind(treeHash);
        if (found != m_directories.constEnd()) return *found;
    }
    const auto payload = GetPayloadCached(workspace, treeHash);
    if (!payload) return {};
    KTreeCodec::TreeEntryEnumerator entries(*payload);
    if (!entries.IsValid()) return {};
    QList<DirEntry> folders;
    KTreeCodec::TreeEntry entry;
    for (;;) {
        // Throwing here skips the insert below, so a cancelled walk leaves no partial list in the
        // cache.
        token.ThrowIfCancellationRequested();
        if (!entries.MoveNext(entry)) break;
        if (entry.Kind == static_cast<std::uint8_t>(TreeEntryKind::Directory)) folders.append({entry.Name, entry.A});
    }
    std::lock_guard lock(m_directoryMutex);
    // With a limit of 4096, an insert that finds 4096 keys empties the cache and leaves just the
    // new one.
    if (m_directories.size() >= m_directoryMaxKeys) m_directories.clear();
    m_directories.insert(treeHash, folders);
    return folders;
}

FilesTreeReader::NodeList FilesTreeReader::LoadChildDirectoriesCore(const QString& workspace, const QString& treeHash,
                                                                    const QString& parentPath,
                                                                    const CancellationToken& token) {
    NodeList nodes;
    if (treeHash.trimmed().isEmpty()) return nodes;
    const QList<DirEntry> folders = GetDirEntriesCached(workspace, treeHash, token);
    nodes.reserve(static_cast<std::size_t>(folders.size()));
    for (const DirEntry& folder : folders) {
        token.ThrowIfCancellationRequested();
        // Below the root, "docs" stays "docs"; below "docs", "api" becomes "docs/api", with no
        // leading slash.
        const QString path = parentPath.isEmpty() ? folder.Name : parentPath + QLatin1Char('/') + folder.Name;
        // New nodes have no parent, row or placeholder yet; the model's Adopt methods or
        // ReplaceChildren supply those.
        nodes.push_back(std::make_unique<ManifestDirectoryNode>(folder.Name, path, folder.TreeHash));
    }
    return nodes;
}

} // namespace kavel::gui
