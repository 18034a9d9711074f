/*
 * Merges two stored trees into one by walking their sorted entries side by side, the left winning
 * where names clash, and totals the result on the way. Instead of recursing, Run steps a stack of
 * frames: a step either finishes its frame or pushes one for a subfolder and waits, and a finished
 * child's hash and totals go to the frame below it. Memos of counted trees and merged pairs spare
 * repeated work. New trees get a database row, large ones passing through a spool file into the
 * tree store.
 */
#include "core/Features/Cas/ManifestDb/TreeFuseMerger.h"

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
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
        // noexcept: the merge no longer needs the file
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

// One level of the walk, able to stop in the middle of a folder and go on later. The decoders keep
// the position, while waiting, pending and advance describe the entry whose child result is still
// due. A Stats frame uses only the left side.
struct TreeFuseMerger::Frame {
    enum class Kind { Stats, Merge };  // the statistics of the tree left, or the merge of left and right
    enum class Waiting { Nothing, MergedFolder, CountedEntry };

    Kind kind = Kind::Stats;
    std::string left;
    std::string right;
    int depth = 0;
    std::vector<std::uint8_t> leftPayload;
    std::vector<std::uint8_t> rightPayload;
    // Over the payloads above, which stay where they are: a frame never moves.
    std::optional<TreePayloadCodec::TreeEntryEnumerator> leftDecoder;
    std::optional<TreePayloadCodec::TreeEntryEnumerator> rightDecoder;
    Entry leftEntry;
    Entry rightEntry;
    bool hasLeft = false;
    bool hasRight = false;
    std::vector<Entry> merged;
    TreeStats totals;
    // A merge's entry that waits for the frame above: a folder pair being merged (the left entry,
    // for its name) or a folder being counted before it is appended; then the sides to advance.
    Waiting waiting = Waiting::Nothing;
    Entry pending;
    Advance advance = Advance::Both;
};

namespace {

// Adds a file or a link to totals; a folder's subtree is added by the caller.
void CountLeaf(TreeStats& totals, const Entry& entry) {
    switch (entry.Kind) {
        case TreeEntryKind::File:
            totals.Files += 1;
            totals.Bytes += entry.I1;
            break;
        case TreeEntryKind::Symlink:
            totals.Symlinks += 1;
            break;
        default:
            break;
    }
}

} // namespace

TreeFuseMerger::FuseResult TreeFuseMerger::FuseTrees(const std::string& left, const std::string& right, int depth) {
    FrameStack stack;
    if (auto known = BeginMerge(stack, left, right, depth)) return *known;
    return Run(stack);
}

TreeFuseMerger::FuseResult TreeFuseMerger::Run(FrameStack& stack) {
    std::optional<FuseResult> child;
    while (true) {
        // Frames are owned by pointer, so this reference stays valid while the step pushes another
        // frame.
        Frame& top = *stack.back();
        const FuseResult* delivered = child ? &*child : nullptr;
        const bool merge = top.kind == Frame::Kind::Merge;
        const bool done = merge ? StepMerge(stack, top, delivered) : StepStats(stack, top, delivered);
        // One step consumes a child's result; kept longer, it would be counted again.
        child.reset();
        if (!done) continue;
        FuseResult result = merge ? FinishMerge(top) : FinishStats(top);
        stack.pop_back();
        if (stack.empty()) return result;
        child = std::move(result);
    }
}

// Returns the totals at once for a tree counted before. Otherwise it pushes a frame and returns
// nothing, which tells the caller to stop and wait until Run delivers them.
std::optional<TreeStats> TreeFuseMerger::BeginStats(FrameStack& stack, const std::string& treeHash, int depth) {
    if (depth > kMaxDepth) ThrowDepthExceeded();
    if (auto found = m_statsMemo.find(treeHash); found != m_statsMemo.end()) return found->second;
    m_token.ThrowIfCancellationRequested();
    auto frame = std::make_unique<Frame>();
    frame->left = treeHash;
    frame->depth = depth;
    frame->leftPayload = ReadTreePayloadOrThrow(treeHash);
    frame->leftDecoder.emplace(frame->leftPayload);
    stack.push_back(std::move(frame));
    return std::nullopt;
}

bool TreeFuseMerger::StepStats(FrameStack& stack, Frame& frame, const FuseResult* child) {
    // The decoder has already passed the folder this frame waited for, so its result is added
    // before going on. The extra one is the folder itself: files of 10 and 20 bytes beside a
    // subfolder with one 5-byte file total 3 files, 35 bytes and 1 folder.
    if (child) {
        frame.totals = frame.totals.Add(child->Stats);
        frame.totals.Dirs += 1;
    }
    while (frame.leftDecoder->MoveNext(frame.leftEntry)) {
        if (frame.leftEntry.Kind != TreeEntryKind::Directory) {
            CountLeaf(frame.totals, frame.leftEntry);
            continue;
        }
        const auto stats = BeginStats(stack, frame.leftEntry.A, frame.depth + 1);
        if (!stats) return false;
        frame.totals = frame.totals.Add(*stats);
        frame.totals.Dirs += 1;
    }
    return true;
}

TreeFuseMerger::FuseResult TreeFuseMerger::FinishStats(Frame& frame) {
    // MoveNext also returns false on broken data, so this is checked before the totals enter the
    // memo.
    if (!frame.leftDecoder->HeaderValid() || frame.leftDecoder->Failed()) ThrowInvalidPayload(frame.left);
    m_statsMemo.emplace(frame.left, frame.totals);
    return {frame.left, frame.totals};
}

// Returns a known result, or pushes one frame and returns nothing: a Stats frame when both sides
// are the same tree, otherwise a Merge frame that already holds the first entry of each side.
std::optional<TreeFuseMerger::FuseResult> TreeFuseMerger::BeginMerge(FrameStack& stack, const std::string& left,
                                                                      const std::string& right, int depth) {
    if (depth > kMaxDepth) ThrowDepthExceeded();
    // The shared tree lies at this depth itself, so a folder at the limit is still counted. Its
    // count's frame gives the merge's result: the tree's hash and statistics.
    if (left == right) {
        if (auto stats = BeginStats(stack, left, depth)) return FuseResult{left, *stats};
        return std::nullopt;
    }
    // Looked up in left, right order, as swapping the sides can give a different tree.
    if (auto found = m_pairMemo.find(PairKey{left, right}); found != m_pairMemo.end()) return found->second;
    m_token.ThrowIfCancellationRequested();

    auto frame = std::make_unique<Frame>();
    Frame& f = *frame;
    f.kind = Frame::Kind::Merge;
    f.left = left;
    f.right = right;
    f.depth = depth;
    f.leftPayload = ReadTreePayloadOrThrow(left);
    f.rightPayload = ReadTreePayloadOrThrow(right);
    const auto leftCount = TreePayloadCodec::TryGetEntryCount(f.leftPayload);
    const auto rightCount = TreePayloadCodec::TryGetEntryCount(f.rightPayload);
    if (!leftCount || !rightCount) {
        ThrowNamed("Invalid KTREE payload (cannot read entry_count).", leftCount ? right : left);
    }
    // An upper bound, reached when no names match: 3 and 2 entries reserve 5. The count is widened
    // before the addition so that the sum does not wrap at 32 bits.
    f.merged.reserve(static_cast<std::size_t>(*leftCount) + *rightCount);
    f.leftDecoder.emplace(f.leftPayload);
    f.rightDecoder.emplace(f.rightPayload);
    f.hasLeft = f.leftDecoder->MoveNext(f.leftEntry);
    if (!f.leftDecoder->HeaderValid()) ThrowInvalidPayload(left);
    f.hasRight = f.rightDecoder->MoveNext(f.rightEntry);
    if (!f.rightDecoder->HeaderValid()) ThrowInvalidPayload(right);
    // Having no first entry is normal for an empty tree; only together with Failed() does it mean
    // a damaged one.
    if (!f.hasLeft && f.leftDecoder->Failed()) ThrowInvalidPayload(left);
    if (!f.hasRight && f.rightDecoder->Failed()) ThrowInvalidPayload(right);
    stack.push_back(std::move(frame));
    return std::nullopt;
}

// A two-way merge that relies on both payloads being sorted by CompareNames under the same case
// rule. With a, c on the left and b, c on the right it takes a, then b, then merges or picks
// between the two c. False leaves the frame waiting; Run calls again with the child's result, and
// Resolve completes that entry before the loop goes on.
bool TreeFuseMerger::StepMerge(FrameStack& stack, Frame& frame, const FuseResult* child) {
    if (child) Resolve(frame, child);
    while (frame.hasLeft || frame.hasRight) {
        // An exhausted side counts as the greater one, so the rest of the other side is appended
        // in order.
        const int order = !frame.hasRight ? -1
                          : !frame.hasLeft
                              ? 1
                              : TreePayloadCodec::CompareNames(frame.leftEntry.Name, frame.rightEntry.Name, m_caseSensitive);
        if (order < 0) {
            if (!Append(stack, frame, std::move(frame.leftEntry), Advance::Left)) return false;
        } else if (order > 0) {
            if (!Append(stack, frame, std::move(frame.rightEntry), Advance::Right)) return false;
        } else if (frame.leftEntry.Kind == TreeEntryKind::Directory &&
                   frame.rightEntry.Kind == TreeEntryKind::Directory) {
            // Recorded before BeginMerge, because a pushed frame ends this step and Resolve later
            // has only these fields to go by.
            frame.waiting = Frame::Waiting::MergedFolder;
            frame.pending = std::move(frame.leftEntry);
            frame.advance = Advance::Both;
            const auto merged = BeginMerge(stack, frame.pending.A, frame.rightEntry.A, frame.depth + 1);
            if (!merged) return false;
            Resolve(frame, &*merged);
        } else {
            // The left entry wins; the right one is dropped.
            if (!Append(stack, frame, std::move(frame.leftEntry), Advance::Both)) return false;
        }
    }
    return true;
}

// Keeps one side's entry as it is. Files and links resolve at once, but a folder's subtree must be
// counted first, since its totals belong to the result although its tree does not change. False
// means that the count is still pending.
bool TreeFuseMerger::Append(FrameStack& stack, Frame& frame, Entry entry, Advance advance) {
    frame.waiting = Frame::Waiting::CountedEntry;
    frame.pending = std::move(entry);
    frame.advance = advance;
    if (frame.pending.Kind != TreeEntryKind::Directory) {
        Resolve(frame, nullptr);
        return true;
    }
    const auto stats = BeginStats(stack, frame.pending.A, frame.depth + 1);
    if (!stats) return false;
    const FuseResult counted{frame.pending.A, *stats};
    Resolve(frame, &counted);
    return true;
}

// Completes the pending entry, then moves the decoders on. The child may be null only for files
// and links. A merged folder takes its name from the left entry and its hash from the child.
void TreeFuseMerger::Resolve(Frame& frame, const FuseResult* child) {
    if (frame.waiting == Frame::Waiting::MergedFolder) {
        frame.merged.push_back(Entry::Directory(frame.pending.Name, child->TreeHash));
        frame.totals = frame.totals.Add(child->Stats);
        frame.totals.Dirs += 1;
    } else {
        if (frame.pending.Kind == TreeEntryKind::Directory) {
            frame.totals = frame.totals.Add(child->Stats);
            frame.totals.Dirs += 1;
        } else {
            CountLeaf(frame.totals, frame.pending);
        }
        frame.merged.push_back(std::move(frame.pending));
    }
    frame.waiting = Frame::Waiting::Nothing;
    // Left and Both read the next left entry, Right and Both the next right one; a side not
    // advanced keeps its entry for the next comparison.
    if (frame.advance != Advance::Right) {
        frame.hasLeft = frame.leftDecoder->MoveNext(frame.leftEntry);
        if (!frame.hasLeft && frame.leftDecoder->Failed()) ThrowInvalidPayload(frame.left);
    }
    if (frame.advance != Advance::Left) {
        frame.hasRight = frame.rightDecoder->MoveNext(frame.rightEntry);
        if (!frame.hasRight && frame.rightDecoder->Failed()) ThrowInvalidPayload(frame.right);
    }
}

TreeFuseMerger::FuseResult TreeFuseMerger::FinishMerge(Frame& frame) {
    // Encode in merged (already sorted) order while hashing.
    std::string hash;
    std::vector<std::uint8_t> inlinePayload;
    std::string spoolPath;
    {
        // All frames share this hasher. That works because a frame encodes only after its children
        // are finished, so payloads do not interleave, and finalising resets it for the next one.
        SpillableTreePayloadWriter writer(m_hasher, m_spoolDir, kSpillThresholdBytes);
        writer.WriteHeader(static_cast<std::uint32_t>(frame.merged.size()));
        for (const auto& entry : frame.merged) writer.WriteEntry(entry);
        hash = m_hasher->FinalizeHexAndReset();
        if (writer.HasSpilled()) {
            spoolPath = writer.SpoolFilePath();
        } else {
            inlinePayload = writer.TakeInlinePayload();
        }
        writer.Dispose();
    }
    // A result equal to an input needs no new row, as that tree was read from the database. This
    // happens, for example, when the right side adds no names and no subfolder changes.
    if (hash != frame.left && hash != frame.right) {
        InsertTreeIfNeeded(hash, static_cast<std::int64_t>(frame.merged.size()), std::move(inlinePayload), spoolPath);
    } else if (!spoolPath.empty()) {
        RemoveFileBestEffort(spoolPath);
    }
    FuseResult result{hash, frame.totals};
    m_pairMemo.emplace(PairKey{frame.left, frame.right}, result);
    return result;
}

void TreeFuseMerger::InsertTreeIfNeeded(const std::string& hash, std::int64_t entryCount,
                                        std::vector<std::uint8_t> payload, const std::string& spoolPath) {
    // Different pairs can merge into the same tree; the first stores it and later ones only drop
    // their spool file.
    if (!m_inserted.insert(hash).second) {
        if (!spoolPath.empty()) RemoveFileBestEffort(spoolPath);
        return;
    }
    // The object is stored before its row is written, so a failure here leaves no row without its
    // file. The row then carries an empty payload.
    if (!spoolPath.empty()) {
        const auto stored = m_treeStore->StoreTreeFromFileDetailed(hash, spoolPath);
        // Only files created by this merger are listed, so the cleanup spares objects the store
        // already had.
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

// Removes only the listed files and leaves inserted rows alone, so it suits a merge whose rows are
// rolled back; kept rows would lose their payloads.
void TreeFuseMerger::CleanupNewExternalTreeFilesBestEffort() noexcept {
    for (const auto& path : m_createdFiles) RemoveFileBestEffort(path);
}

} // namespace kavel
