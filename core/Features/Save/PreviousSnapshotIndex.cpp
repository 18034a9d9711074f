#include "core/Features/Save/PreviousSnapshotIndex.h"

#include <algorithm>
#include <vector>

#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Save/SaveTreeBuilder.h"

namespace kavel {

namespace {

// Each thread's slot in the memory of the last folders asked about, given out in turn at a thread's
// first question (0: none yet). A plain number: nothing to destroy when the thread ends.
std::atomic<std::uint32_t> g_slotsGiven{0};
thread_local std::uint32_t t_slot = 0;

std::size_t SlotOfThisThread(std::size_t slots) {
    if (t_slot == 0) t_slot = g_slotsGiven.fetch_add(1, std::memory_order_relaxed) + 1;
    return (t_slot - 1) % slots;
}

} // namespace

PreviousSnapshotIndex::PreviousSnapshotIndex(std::unique_ptr<ManifestDbReader> reader, SqliteConnection connection,
                                             std::string rootTreeHash, CancellationToken token)
    : m_reader(std::move(reader)), m_rootTreeHash(std::move(rootTreeHash)), m_token(std::move(token)),
      m_connection(std::move(connection)), m_lookup(m_connection) {}

std::unique_ptr<PreviousSnapshotIndex> PreviousSnapshotIndex::TryOpen(const std::string& manifestDbPath,
                                                                      const std::string& space,
                                                                      const CancellationToken& token) {
    try {
        auto reader = std::make_unique<ManifestDbReader>(manifestDbPath);
        auto connection = reader->OpenConnection(token);
        const auto schema = reader->EnsureSchema(connection, token);
        if (!schema.SnapshotsHasStatus || !schema.TreesHasPayload) return nullptr;
        const auto newest = reader->ResolveLatestSnapshot(space, 0, token);
        const auto meta = reader->GetSnapshotTreeMeta(newest.Seq, token);
        if (!meta.Status || !IsCompleteStatus(*meta.Status) || TextUtil::IsBlank(meta.RootTreeHash)) return nullptr;
        return std::unique_ptr<PreviousSnapshotIndex>(
            new PreviousSnapshotIndex(std::move(reader), std::move(connection), meta.RootTreeHash, token));
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        return nullptr;  // no snapshot yet, or none that can be read: the save writes every row
    }
}

bool PreviousSnapshotIndex::HoldsFile(const std::string& logicalPath, const std::string& contentHash) {
    try {
        if (logicalPath.empty() || contentHash.empty()) return false;
        const auto [parent, name] = SaveTreeBuilder::SplitParentAndName(logicalPath);
        LastFolder& last = m_lastFolders[SlotOfThisThread(m_lastFolders.size())];
        std::shared_ptr<const Folder> folder;
        bool remembered = false;
        {
            std::lock_guard lock(last.Mutex);
            if (last.Known && last.Path == parent) folder = last.Held, remembered = true;
        }
        if (!remembered) {
            folder = FolderAt(parent);
            std::lock_guard lock(last.Mutex);
            last.Known = false;
            last.Path = parent;
            last.Held = folder;
            last.Known = true;
        }
        if (!folder) return false;
        return Folder::Find(folder->Files, name) == std::optional<std::string_view>(contentHash);
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        return false;
    }
}

bool PreviousSnapshotIndex::HoldsTree(const std::string& folderPath, const std::string& treeHash) {
    try {
        if (treeHash.empty()) return false;
        auto stored = TreeHashOf(folderPath);
        // Only a tree whose own row was read and checked is held: a damaged row gets written again.
        return stored && *stored == treeHash && FolderAt(folderPath) != nullptr;
    } catch (const OperationCanceledError&) {
        throw;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> PreviousSnapshotIndex::TreeHashOf(const std::string& path) {
    if (path.empty()) return m_rootTreeHash;
    const auto [parent, name] = SaveTreeBuilder::SplitParentAndName(path);
    auto folder = FolderAt(parent);
    if (!folder) return std::nullopt;
    auto found = Folder::Find(folder->Folders, name);
    if (!found) return std::nullopt;
    return std::string(*found);
}

void PreviousSnapshotIndex::ForgetFolder(const std::string& folderPath) {
    std::lock_guard lock(m_mutex);
    m_folders.erase(folderPath);
}

std::optional<std::string_view> PreviousSnapshotIndex::Folder::Find(const std::vector<Named>& sorted,
                                                                  std::string_view name) {
    auto found = std::lower_bound(sorted.begin(), sorted.end(), name,
                                  [](const Named& entry, std::string_view key) { return entry.Name < key; });
    if (found == sorted.end() || found->Name != name) return std::nullopt;
    return found->Hash;
}

std::shared_ptr<const PreviousSnapshotIndex::Folder> PreviousSnapshotIndex::FolderAt(const std::string& path) {
    {
        // One thread reads a folder; the others asking for it meanwhile wait for its answer (the
        // workers of a save meet the files of one folder together).
        std::unique_lock lock(m_mutex);
        for (;;) {
            auto found = m_folders.find(path);
            if (found != m_folders.end()) return found->second;
            if (m_loading.insert(path).second) break;
            m_loaded.wait(lock);
        }
    }
    auto finish = [&](const std::shared_ptr<const Folder>* folder) {
        std::shared_ptr<const Folder> answer;
        {
            std::lock_guard lock(m_mutex);
            m_loading.erase(path);
            if (folder) answer = m_folders.try_emplace(path, *folder).first->second;
        }
        m_loaded.notify_all();
        return answer;
    };
    std::shared_ptr<const Folder> folder;
    try {
        if (auto treeHash = TreeHashOf(path)) folder = Load(*treeHash);
    } catch (const OperationCanceledError&) {
        finish(nullptr);
        throw;  // nothing is remembered: the save ends
    } catch (...) {
        // A tree that cannot be read (a damaged tree object) is remembered as absent: the save goes
        // on without the shortcut below it and never reads the tree again.
    }
    return finish(&folder);
}

std::shared_ptr<const PreviousSnapshotIndex::Folder> PreviousSnapshotIndex::Load(const std::string& treeHash) {
    std::vector<std::uint8_t> payload;
    {
        std::lock_guard lock(m_mutex);
        auto row = m_lookup.Find(treeHash);
        if (!row) return nullptr;
        payload = std::move(row->Payload);
    }
    // An empty payload is an external tree object (rare: more than 4 MiB of entries).
    if (payload.empty()) {
        auto external = m_reader->ReadTreePayload(treeHash, m_token);
        if (!external) return nullptr;
        payload = std::move(*external);
    }
    auto folder = std::make_shared<Folder>();
    folder->Payload = std::move(payload);
    TreePayloadCodec::TreeEntryEnumerator entries(folder->Payload);
    if (!entries.HeaderValid()) return nullptr;
    TreePayloadCodec::TreeEntryRef entry;
    while (entries.MoveNext(entry)) {
        if (entry.Kind == TreeEntryKind::File) {
            folder->Files.push_back(Named{entry.Name, entry.A});
        } else if (entry.Kind == TreeEntryKind::Directory) {
            folder->Folders.push_back(Named{entry.Name, entry.A});
        }
    }
    if (entries.Failed()) return nullptr;
    // Of two entries of one name the first counts.
    const auto byName = [](const Named& a, const Named& b) { return a.Name < b.Name; };
    std::stable_sort(folder->Files.begin(), folder->Files.end(), byName);
    std::stable_sort(folder->Folders.begin(), folder->Folders.end(), byName);
    folder->Files.shrink_to_fit();
    folder->Folders.shrink_to_fit();
    return folder;
}

} // namespace kavel
