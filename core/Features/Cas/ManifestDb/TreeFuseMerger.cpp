#include "core/Features/Cas/ManifestDb/TreeFuseMerger.h"

#include "core/Common/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/SpillableTreePayloadWriter.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/TreeReadError.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"

namespace kavel {

namespace {

using Entry = TreePayloadCodec::TreeEntry;

[[noreturn]] void ThrowDepthExceeded() {
    throw InvalidOperationError("Tree depth exceeded safety limit (" + std::to_string(TreeFuseMerger::kMaxDepth) + ").");
}

// Removes a file the merge no longer needs; one that stays behind does no harm.
void RemoveFileBestEffort(const std::string& path) noexcept {
    try {
        posix::RemoveFile(path);
    } catch (...) {
    }
}

} // namespace

TreeFuseMerger::TreeFuseMerger(SqliteConnection* conn, SqliteTransaction* tx, bool caseSensitive,
                               IIncrementalHasher* hasher, ZstdTreeObjectStore* treeStore, const std::string& tempRoot,
                               CancellationToken token)
    : m_conn(conn), m_caseSensitive(caseSensitive), m_hasher(hasher), m_treeStore(treeStore),
      m_token(std::move(token)) {
    if (!conn) throw ArgumentNullError("conn");
    if (!tx) throw ArgumentNullError("tx");
    if (!hasher) throw ArgumentNullError("hasher");
    if (!treeStore) throw ArgumentNullError("treeStore");
    if (TextUtil::IsBlank(tempRoot)) throw ArgumentNullError("tempRoot");
    m_spoolDir = tempRoot + "/tree_payload_spool";
    m_select.emplace(*m_conn);
    m_insert = m_conn->Prepare(std::string("INSERT INTO trees(tree_hash,entry_count,payload) VALUES($h,$c,$p)") +
                               ManifestDbSchema::kTreeRowConflictClause + ";");
}

TreeFuseMerger::~TreeFuseMerger() { Dispose(); }

void TreeFuseMerger::Dispose() noexcept {
    m_select.reset();
    m_insert = SqliteStatement();
}

TreeFuseMerger::FuseResult TreeFuseMerger::FuseRootTrees(const std::string& leftRootTreeHash,
                                                         const std::string& rightRootTreeHash) {
    if (TextUtil::IsBlank(leftRootTreeHash)) throw ArgumentNullError("leftRootTreeHash");
    if (TextUtil::IsBlank(rightRootTreeHash)) throw ArgumentNullError("rightRootTreeHash");
    return FuseTrees(leftRootTreeHash, rightRootTreeHash, 0);
}

std::vector<std::uint8_t> TreeFuseMerger::ReadTreePayloadOrThrow(const std::string& treeHash) {
    auto row = m_select->Find(treeHash);
    if (!row) throw InvalidOperationError("Tree not found in manifest.db. tree_hash=" + treeHash);
    if (!row->IsExternal()) return std::move(row->Payload);
    // An external tree: never more than its row's entry count allows, checked against its hash.
    return m_treeStore->LoadTree(treeHash, TreePayloadCodec::MaxPayloadSize(row->EntryCount), m_token);
}

void TreeFuseMerger::ThrowNamed(const std::string& text, const std::string& treeHash) {
    // Only a failure comes here: the row is looked up again to tell whether the tree has a file.
    std::string objectPath;
    try {
        auto row = m_select->Find(treeHash);
        if (row && row->IsExternal()) objectPath = m_treeStore->GetPathOrThrow(treeHash);
    } catch (const std::exception&) {
        // The text names the tree all the same.
    }
    throw InvalidOperationError(TreeReadError::Named(text, treeHash, objectPath));
}

void TreeFuseMerger::ThrowInvalidPayload(const std::string& treeHash) {
    ThrowNamed("Invalid tree payload: tree_hash=" + treeHash, treeHash);
}

TreeStats TreeFuseMerger::GetTreeStats(const std::string& treeHash, int depth) {
    if (depth > kMaxDepth) ThrowDepthExceeded();
    if (auto found = m_statsMemo.find(treeHash); found != m_statsMemo.end()) return found->second;
    m_token.ThrowIfCancellationRequested();
    const auto payload = ReadTreePayloadOrThrow(treeHash);
    TreePayloadCodec::TreeEntryEnumerator decoder(payload);
    Entry entry;
    TreeStats totals;
    while (decoder.MoveNext(entry)) {
        CountEntry(totals, entry, depth);
    }
    if (!decoder.HeaderValid() || decoder.Failed()) ThrowInvalidPayload(treeHash);
    m_statsMemo.emplace(treeHash, totals);
    return totals;
}

void TreeFuseMerger::CountEntry(TreeStats& totals, const Entry& entry, int depth) {
    switch (entry.Kind) {
        case TreeEntryKind::File:
            totals.Files += 1;
            totals.Bytes += entry.I1;
            break;
        case TreeEntryKind::Directory:
            totals = totals.Add(GetTreeStats(entry.A, depth + 1));
            totals.Dirs += 1;
            break;
        case TreeEntryKind::Symlink:
            totals.Symlinks += 1;
            break;
        default:
            break;
    }
}

TreeFuseMerger::FuseResult TreeFuseMerger::FuseTrees(const std::string& left, const std::string& right, int depth) {
    if (depth > kMaxDepth) ThrowDepthExceeded();
    // The shared tree lies at this depth itself, so a folder at the limit is still counted.
    if (left == right) return {left, GetTreeStats(left, depth)};
    PairKey key{left, right};
    if (auto found = m_pairMemo.find(key); found != m_pairMemo.end()) return found->second;
    m_token.ThrowIfCancellationRequested();

    const auto leftPayload = ReadTreePayloadOrThrow(left);
    const auto rightPayload = ReadTreePayloadOrThrow(right);
    const auto leftCount = TreePayloadCodec::TryGetEntryCount(leftPayload);
    const auto rightCount = TreePayloadCodec::TryGetEntryCount(rightPayload);
    if (!leftCount || !rightCount) {
        ThrowNamed("Invalid KTREE payload (cannot read entry_count).", leftCount ? right : left);
    }
    std::vector<Entry> merged;
    merged.reserve(static_cast<std::size_t>(*leftCount) + *rightCount);

    TreePayloadCodec::TreeEntryEnumerator leftDecoder(leftPayload);
    TreePayloadCodec::TreeEntryEnumerator rightDecoder(rightPayload);
    Entry leftEntry;
    Entry rightEntry;
    bool hasLeft = leftDecoder.MoveNext(leftEntry);
    if (!leftDecoder.HeaderValid()) ThrowInvalidPayload(left);
    bool hasRight = rightDecoder.MoveNext(rightEntry);
    if (!rightDecoder.HeaderValid()) ThrowInvalidPayload(right);

    TreeStats totals;
    auto append = [&](Entry entry) {
        CountEntry(totals, entry, depth);
        merged.push_back(std::move(entry));
    };
    auto advanceLeft = [&] {
        hasLeft = leftDecoder.MoveNext(leftEntry);
        if (!hasLeft && leftDecoder.Failed()) ThrowInvalidPayload(left);
    };
    auto advanceRight = [&] {
        hasRight = rightDecoder.MoveNext(rightEntry);
        if (!hasRight && rightDecoder.Failed()) ThrowInvalidPayload(right);
    };
    if (!hasLeft && leftDecoder.Failed()) ThrowInvalidPayload(left);
    if (!hasRight && rightDecoder.Failed()) ThrowInvalidPayload(right);

    while (hasLeft || hasRight) {
        const int order = !hasRight ? -1
                          : !hasLeft ? 1
                                     : TreePayloadCodec::CompareNames(leftEntry.Name, rightEntry.Name, m_caseSensitive);
        if (order < 0) {
            append(std::move(leftEntry));
            advanceLeft();
        } else if (order > 0) {
            append(std::move(rightEntry));
            advanceRight();
        } else {
            if (leftEntry.Kind == TreeEntryKind::Directory && rightEntry.Kind == TreeEntryKind::Directory) {
                const auto child = FuseTrees(leftEntry.A, rightEntry.A, depth + 1);
                merged.push_back(Entry::Directory(leftEntry.Name, child.TreeHash));
                totals = totals.Add(child.Stats);
                totals.Dirs += 1;
            } else {
                append(std::move(leftEntry));
            }
            advanceLeft();
            advanceRight();
        }
    }

    // Encode in merged (already sorted) order while hashing.
    std::string hash;
    std::vector<std::uint8_t> inlinePayload;
    std::string spoolPath;
    {
        SpillableTreePayloadWriter writer(m_hasher, m_spoolDir, kSpillThresholdBytes);
        writer.WriteHeader(static_cast<std::uint32_t>(merged.size()));
        for (const auto& entry : merged) writer.WriteEntry(entry);
        hash = m_hasher->FinalizeHexAndReset();
        if (writer.HasSpilled()) {
            spoolPath = writer.SpoolFilePath();
        } else {
            inlinePayload = writer.TakeInlinePayload();
        }
        writer.Dispose();
    }
    if (hash != left && hash != right) {
        InsertTreeIfNeeded(hash, static_cast<std::int64_t>(merged.size()), std::move(inlinePayload), spoolPath);
    } else if (!spoolPath.empty()) {
        RemoveFileBestEffort(spoolPath);
    }
    FuseResult result{hash, totals};
    m_pairMemo.emplace(std::move(key), result);
    return result;
}

void TreeFuseMerger::InsertTreeIfNeeded(const std::string& hash, std::int64_t entryCount,
                                        std::vector<std::uint8_t> payload, const std::string& spoolPath) {
    if (!m_inserted.insert(hash).second) {
        if (!spoolPath.empty()) RemoveFileBestEffort(spoolPath);
        return;
    }
    if (!spoolPath.empty()) {
        const auto stored = m_treeStore->StoreTreeFromFileDetailed(hash, spoolPath);
        if (stored.Created && m_createdFileSet.insert(stored.Path).second) m_createdFiles.push_back(stored.Path);
        RemoveFileBestEffort(spoolPath);
        payload.clear();
    }
    m_insert.Reset();
    m_insert.Bind("$h", hash);
    m_insert.Bind("$c", entryCount);
    m_insert.BindBlob("$p", std::span<const std::uint8_t>(payload));
    m_insert.Run();
    m_insert.Reset();
}

void TreeFuseMerger::CleanupNewExternalTreeFilesBestEffort() noexcept {
    for (const auto& path : m_createdFiles) RemoveFileBestEffort(path);
}

} // namespace kavel
