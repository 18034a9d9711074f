#pragma once
// The Files tab's reads of the shown snapshot's tree: tree payloads through a bounded LRU cache, and
// each folder's child folders by tree hash (the folder cache is emptied when it holds its limit of
// keys). Shared by the presenter and its workers; safe to call from any thread.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "gui/Views/Interaction/FilesTreeModel.h"
#include "gui/Views/Interaction/PayloadLruCache.h"

namespace kavel::gui {

class IGuiManifestStore;

class FilesTreeReader {
public:
    // One child folder read from a payload.
    struct DirEntry {
        QString Name;
        QString TreeHash;
        bool operator==(const DirEntry&) const = default;
    };
    using NodeList = std::vector<std::unique_ptr<ManifestDirectoryNode>>;

    // store must outlive the reader; the limits are those of the payload cache and the folder cache.
    FilesTreeReader(const IGuiManifestStore* store, std::int32_t payloadEntries, std::int64_t payloadBytes,
                    int directoryMaxKeys);

    // Forgets every cached payload and folder.
    void Clear();
    // The payload of treeHash, from the cache or the store; none for a blank hash or a missing payload.
    std::optional<QByteArray> GetPayloadCached(const QString& workspace, const QString& treeHash);
    // The child folders of treeHash; none when its payload is missing or invalid. Throws
    // OperationCanceledError once token is cancelled.
    QList<DirEntry> GetDirEntriesCached(const QString& workspace, const QString& treeHash,
                                        const CancellationToken& token);
    // The child folders of treeHash as tree nodes below parentPath (not yet in a model).
    NodeList LoadChildDirectoriesCore(const QString& workspace, const QString& treeHash, const QString& parentPath,
                                      const CancellationToken& token);

private:
    const IGuiManifestStore* m_store;
    PayloadLruCache m_payloads;
    const int m_directoryMaxKeys;
    std::mutex m_directoryMutex;  // guards m_directories
    QHash<QString, QList<DirEntry>> m_directories;
};

} // namespace kavel::gui
