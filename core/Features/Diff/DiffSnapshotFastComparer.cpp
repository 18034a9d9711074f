/*
 * Compares two completed snapshots of one manifest by walking their folder trees together and
 * going down only where the tree hashes differ. DiffSnapshotsFast checks the options and both
 * snapshot rows, then works through a stack of folder pairs. For a pair, the payload cache
 * supplies the two entry lists, the walk merges them by name, and the accumulator takes the counts
 * and paths; folders present on both sides go back on the stack. Unchanged entries are not visited
 * one by one: their number is what remains of the left snapshot's recorded entry count.
 */
#include "core/Features/Diff/DiffSnapshotFastComparer.h"

#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"
#include "core/Features/Cas/TreeReadError.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "core/Features/Diff/DiffListLimit.h"
#include "core/Features/Diff/MemoryStringList.h"

namespace kavel {

namespace {

using TreeEntry = TreePayloadCodec::TreeEntry;
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Two folders found at the same path on both sides and still to be compared. Prefix is that path,
// empty for the roots, and is put before the names found inside.
struct CompareTask {
    std::string LeftHash;
    std::string RightHash;
    std::string Prefix;
    int Depth = 0;  // folders below the roots (the roots' own entries are at 1)
};

// A tree ready to be opened. The bytes are shared with the cache, so they stay alive for a holder
// of this reference even after the cache drops them.
struct PayloadRef {
    std::string Hash;
    Bytes Payload;  // null for an external payload
    bool External = false;
};

// Reads the entries of one payload, in memory or from an external tree object's stream.
class TreeEntryCursor {
public:
    // The payload must not be null, as it is dereferenced at once. The enumerator reads through a
    // span into the shared vector, so the cursor keeps a share of it; moving the cursor leaves the
    // vector where it is.
    explicit TreeEntryCursor(Bytes payload) : m_payload(std::move(payload)) {
        m_memory.emplace(std::span<const std::uint8_t>(*m_payload));
    }
    explicit TreeEntryCursor(std::unique_ptr<IReadStream> stream, const CancellationToken& token)
        : m_stream(std::move(stream)) {
        // The enumerator reads from the stream this cursor owns. The stream is declared before it
        // and so destroyed after it, and being on the heap it keeps its address when the cursor is
        // moved.
        m_streamed = std::make_unique<TreePayloadCodec::TreeEntryStreamEnumerator>(
            *m_stream, DiffSnapshotFastComparer::kStreamBufferSize, token);
    }
    // Exactly one of the two enumerators is set, by the constructor that ran, and the calls go to
    // that one.
    bool IsValid() const { return m_memory ? m_memory->HeaderValid() : m_streamed->HeaderValid(); }
    bool HadError() const { return m_memory ? m_memory->Failed() : m_streamed->Failed(); }
    // False means either the end of the entries or a failure, so a caller has to ask HadError
    // after its loop before it trusts what it read.
    bool MoveNext(TreeEntry& entry) { return m_memory ? m_memory->MoveNext(entry) : m_streamed->MoveNext(entry); }

private:
    Bytes m_payload;
    std::optional<TreePayloadCodec::TreeEntryEnumerator> m_memory;
    std::unique_ptr<IReadStream> m_stream;
    std::unique_ptr<TreePayloadCodec::TreeEntryStreamEnumerator> m_streamed;
};

// Inline payloads, checked against their hashes as their rows are read, stay cached; an external
// tree is streamed from its object each time, and checked at its end.
class PayloadCache {
public:
    // Holds the lookup by reference, so the lookup must outlive the cache. A capacity of zero or
    // less becomes 256, which also ensures that at least one payload fits.
    PayloadCache(TreeRowLookup& lookup, std::shared_ptr<ZstdTreeObjectStore> store, std::int32_t capacity)
        : m_lookup(lookup), m_store(std::move(store)), m_capacity(capacity <= 0 ? 256 : capacity) {}

    // Tries the cached bytes first, then the hashes already known to be external, and only then
    // the database. Remembering external hashes saves a second row lookup; their content is not
    // kept.
    PayloadRef GetPayload(const std::string& hash, const CancellationToken& token) {
        if (auto found = m_map.find(hash); found != m_map.end()) return PayloadRef{hash, found->second, false};
        if (!m_external.contains(hash)) {
            token.ThrowIfCancellationRequested();
            auto row = m_lookup.Find(hash);
            // A hash listed in a tree but without a row ends the comparison, since its folder's
            // contents cannot be told.
            if (!row) throw InvalidDataError("Tree payload not found for tree_hash='" + hash + "'.");
            if (!row->IsExternal()) {
                auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(row->Payload));
                m_map.emplace(hash, bytes);
                m_fifo.push_back(hash);
                // The oldest inserted payload goes first; a hit does not renew its place. With a
                // capacity of 2, reading A, B and C drops A. A hash is queued only when it enters
                // the map and both are erased together, so the queue and the map hold the same
                // hashes.
                while (m_map.size() > static_cast<std::size_t>(m_capacity) && !m_fifo.empty()) {
                    m_map.erase(m_fifo.front());
                    m_fifo.pop_front();
                }
                return PayloadRef{hash, std::move(bytes), false};
            }
            m_external.insert(hash);
        }
        return PayloadRef{hash, nullptr, true};
    }

    // text naming the tree of ref (and its object file when it is external).
    std::string Named(std::string_view text, const PayloadRef& ref) const {
        // Without a store the object file is left out of the text, so building an error message
        // does not itself dereference a null store.
        return TreeReadError::Named(text, ref.Hash, ref.External && m_store ? m_store->GetPathOrThrow(ref.Hash) : "");
    }

    // Opens a new cursor at the first entry on each call, so two cursors over the same tree
    // advance independently.
    TreeEntryCursor OpenCursor(const PayloadRef& ref, const CancellationToken& token) {
        if (!ref.External) return TreeEntryCursor(ref.Payload);
        // A missing store is an error only here, when an external tree is really needed; snapshots
        // with inline trees alone compare without one.
        if (!m_store) throw InvalidOperationError("Tree payload is external but tree store root could not be derived.");
        std::unique_ptr<IReadStream> stream = m_store->OpenTreeReadStream(ref.Hash);
        if (!stream) throw ArgumentNullError("externalStream");
        return TreeEntryCursor(std::move(stream), token);
    }

private:
    TreeRowLookup& m_lookup;
    std::shared_ptr<ZstdTreeObjectStore> m_store;
    std::int32_t m_capacity;
    std::unordered_map<std::string, Bytes> m_map;
    std::unordered_set<std::string> m_external;
    std::deque<std::string> m_fifo;
};

// Collects counts and, when wanted, paths. The counter goes up before the path is offered to the
// list, so the counts stay complete even when the limit keeps paths out. Without IncludeLists the
// three list pointers stay null.
class Accumulator {
public:
    explicit Accumulator(const DiffOptions& options) : m_lists(options.ListLimit) {
        if (options.IncludeLists) {
            RightOnlyList = std::make_unique<MemoryStringList>();
            LeftOnlyList = std::make_unique<MemoryStringList>();
            ChangedList = std::make_unique<MemoryStringList>();
        }
    }

    void AddRightOnly(const std::string& path) {
        ++RightOnly;
        m_lists.TryAdd(RightOnlyList.get(), path);
    }
    void AddLeftOnly(const std::string& path) {
        ++LeftOnly;
        m_lists.TryAdd(LeftOnlyList.get(), path);
    }
    void AddChanged(const std::string& path) {
        ++Changed;
        m_lists.TryAdd(ChangedList.get(), path);
    }
    bool Truncated() const noexcept { return m_lists.Truncated(); }

    std::unique_ptr<IPathSink> RightOnlyList;
    std::unique_ptr<IPathSink> LeftOnlyList;
    std::unique_ptr<IPathSink> ChangedList;
    std::int64_t RightOnly = 0;
    std::int64_t LeftOnly = 0;
    std::int64_t Changed = 0;

private:
    DiffListLimit m_lists;
};

// The root prefix is empty and gives the bare name, so paths have no leading slash: 'src' and
// 'a.c' give 'src/a.c'.
std::string JoinPath(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

// Counts run in 64 bits and are narrowed at the end; 3000000000 becomes 2147483647 instead of
// wrapping to a negative number.
std::int32_t ClampToInt(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// Throws on overflow, because a wrapped total would give a wrong number of unchanged entries
// without any sign of it.
std::int64_t CheckedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw InvalidOperationError("Arithmetic operation resulted in an overflow.");
    return sum;
}

// The comparison of one pair of snapshots.
class Walk {
public:
    // The cache, the accumulator and the token are kept by reference and must outlive the walk.
    Walk(PayloadCache& cache, Accumulator& accumulator, bool caseSensitive, const CancellationToken& token)
        : m_cache(cache), m_acc(accumulator), m_caseSensitive(caseSensitive), m_token(token) {}

    // Used as a stack: ProcessBoth pushes folder pairs and the loop in DiffSnapshotsFast pops the
    // newest one. Paths are therefore added in the order of the walk, not sorted across folders.
    std::vector<CompareTask> Pending;
    // The loop must set this before it compares a pair, since the depth of the folders found below
    // is counted from it.
    int CurrentDepth = 0;  // the depth of the task being compared

    // Merges two entry streams without holding either list in memory. Both must already be in
    // CompareNamesStable order for this walk's case rule; otherwise a name present on both sides
    // could be passed over and counted once on each. With a, c on the left and b, c on the right,
    // a is left-only, b is right-only and c goes to ProcessBoth.
    void CompareDirStreaming(const PayloadRef& left, const PayloadRef& right, const std::string& prefix) {
        const auto invalid = [&](const PayloadRef& ref, const char* side) {
            return InvalidDataError(m_cache.Named(std::string("Invalid KTREE payload (") + side + ").", ref));
        };
        TreeEntryCursor leftCursor = m_cache.OpenCursor(left, m_token);
        if (!leftCursor.IsValid() || leftCursor.HadError()) throw invalid(left, "left");
        TreeEntryCursor rightCursor = m_cache.OpenCursor(right, m_token);
        if (!rightCursor.IsValid() || rightCursor.HadError()) throw invalid(right, "right");
        TreeEntry l;
        TreeEntry r;
        bool hasLeft = leftCursor.MoveNext(l);
        bool hasRight = rightCursor.MoveNext(r);
        while (hasLeft || hasRight) {
            m_token.ThrowIfCancellationRequested();
            // A side that has run out makes the other side's entry one-sided; names are compared
            // only while both sides hold an entry.
            const int order = !hasRight ? -1 : !hasLeft ? 1 : DiffSnapshotFastComparer::CompareNamesStable(l.Name, r.Name, m_caseSensitive);
            if (order < 0) {
                ProcessLeftOnly(l, prefix);
                hasLeft = leftCursor.MoveNext(l);
            } else if (order > 0) {
                ProcessRightOnly(r, prefix);
                hasRight = rightCursor.MoveNext(r);
            } else {
                ProcessBoth(l, r, prefix);
                hasLeft = leftCursor.MoveNext(l);
                hasRight = rightCursor.MoveNext(r);
            }
        }
        // A damaged payload ends its cursor early, and the other side's remaining names then look
        // one-sided. Throwing here discards those counts, so they do not reach a result.
        if (leftCursor.HadError()) throw invalid(left, "left");
        if (rightCursor.HadError()) throw invalid(right, "right");
    }

    // The same merge over decoded lists, for snapshots whose stored order does not fit the
    // comparison. The caller must have sorted both lists by CompareNamesStable with the same case
    // rule.
    void CompareDirLists(const std::vector<TreeEntry>& left, const std::vector<TreeEntry>& right,
                         const std::string& prefix) {
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < left.size() || j < right.size()) {
            m_token.ThrowIfCancellationRequested();
            const int order = j == right.size()  ? -1
                              : i == left.size() ? 1
                                                 : DiffSnapshotFastComparer::CompareNamesStable(left[i].Name, right[j].Name,
                                                                                                m_caseSensitive);
            if (order < 0) {
                ProcessLeftOnly(left[i++], prefix);
            } else if (order > 0) {
                ProcessRightOnly(right[j++], prefix);
            } else {
                ProcessBoth(left[i++], right[j++], prefix);
            }
        }
    }

    // Reads the whole folder into memory, which sorting needs. The entries are returned only after
    // the end check, so a payload that breaks off does not pass as a shorter folder.
    std::vector<TreeEntry> DecodeToList(const PayloadRef& ref) {
        TreeEntryCursor cursor = m_cache.OpenCursor(ref, m_token);
        const auto invalid = [&] { return InvalidDataError(m_cache.Named("Invalid KTREE payload.", ref)); };
        if (!cursor.IsValid() || cursor.HadError()) throw invalid();
        std::vector<TreeEntry> entries;
        entries.reserve(64);
        TreeEntry entry;
        while (cursor.MoveNext(entry)) entries.push_back(entry);
        if (cursor.HadError()) throw invalid();
        return entries;
    }

private:
    void ProcessLeftOnly(const TreeEntry& entry, const std::string& prefix) {
        const std::string path = JoinPath(prefix, entry.Name);
        m_acc.AddLeftOnly(path);
        // The folder itself was counted just above; this adds what lies below it. No folder exists
        // on the other side to pair with, so the subtree is read at once instead of being put on
        // Pending.
        if (entry.Kind == TreeEntryKind::Directory) AddAllEntries(entry.A, path, false);
    }

    void ProcessRightOnly(const TreeEntry& entry, const std::string& prefix) {
        const std::string path = JoinPath(prefix, entry.Name);
        m_acc.AddRightOnly(path);
        if (entry.Kind == TreeEntryKind::Directory) AddAllEntries(entry.A, path, true);
    }

    // Classifies two entries whose names compared equal, so either name would give the same path.
    // The order of the tests matters: once the folder cases are gone and the kinds are known to
    // match, looking at the left kind is enough.
    void ProcessBoth(const TreeEntry& left, const TreeEntry& right, const std::string& prefix) {
        const std::string path = JoinPath(prefix, left.Name);
        const bool leftDir = left.Kind == TreeEntryKind::Directory;
        const bool rightDir = right.Kind == TreeEntryKind::Directory;
        if (leftDir && rightDir) {
            // The pair is queued even when the hashes are equal; the main loop drops it then. The
            // folder itself is not counted as changed, whatever differs inside it.
            Pending.push_back(CompareTask{left.A, right.A, path, CurrentDepth + 1});
        } else if (leftDir || rightDir) {
            // A folder on one side only: the path is changed, what lies below it is on that side only.
            m_acc.AddChanged(path);
            // Exactly one of the two is a folder in this branch, so rightDir alone tells which
            // side the contents belong to.
            AddAllEntries(leftDir ? left.A : right.A, path, rightDir);
        } else if (left.Kind != right.Kind) {
            m_acc.AddChanged(path);
        } else if (left.Kind == TreeEntryKind::File) {
            // Files are compared by A alone; a difference in B does not make a file changed.
            if (!DiffSnapshotFastComparer::IsSameFileContent(left.A, right.A)) m_acc.AddChanged(path);
        } else if ("L|" + left.A + "|" + left.B != "L|" + right.A + "|" + right.B) {
            m_acc.AddChanged(path);
        }
    }

    // Adds everything below a one-sided folder, whose own entry the caller has already counted. An
    // explicit stack replaces recursion, so deep trees do not use up the call stack. A tree that
    // occurs at two paths is read for both, since its entries count under each path.
    void AddAllEntries(const std::string& treeHash, const std::string& prefix, bool rightSide) {
        if (treeHash.empty()) return;
        struct Folder {
            std::string hash;
            std::string path;
            int depth;
        };
        std::vector<Folder> work;
        work.reserve(64);
        // The folder's tree is one level below the pair being compared: for a one-sided folder in
        // the root it starts at 1, and a folder inside that one is at 2.
        work.push_back(Folder{treeHash, prefix, CurrentDepth + 1});
        while (!work.empty()) {
            m_token.ThrowIfCancellationRequested();
            // The item is moved out before pop_back destroys it; the loop below pushes to the same
            // vector and could otherwise invalidate a reference to it.
            auto [hash, folder, depth] = std::move(work.back());
            work.pop_back();
            // Checked before the tree is read, so a damaged tree that lists itself ends in an
            // error instead of an endless loop.
            ManifestDbReader::ThrowIfTreeTooDeep(depth);
            const PayloadRef ref = m_cache.GetPayload(hash, m_token);
            TreeEntryCursor cursor = m_cache.OpenCursor(ref, m_token);
            const std::string invalid = "Invalid KTREE payload for tree_hash='" + hash + "'.";
            if (!cursor.IsValid() || cursor.HadError()) throw InvalidDataError(m_cache.Named(invalid, ref));
            TreeEntry entry;
            while (cursor.MoveNext(entry)) {
                m_token.ThrowIfCancellationRequested();
                std::string path = JoinPath(folder, entry.Name);
                if (rightSide) {
                    m_acc.AddRightOnly(path);
                } else {
                    m_acc.AddLeftOnly(path);
                }
                // The path is moved only after it has been added above, as it is empty or
                // unspecified afterwards.
                if (entry.Kind == TreeEntryKind::Directory) work.push_back(Folder{entry.A, std::move(path), depth + 1});
            }
            if (cursor.HadError()) throw InvalidDataError(m_cache.Named(invalid, ref));
        }
    }

    PayloadCache& m_cache;
    Accumulator& m_acc;
    bool m_caseSensitive;
    const CancellationToken& m_token;
};

} // namespace

// Sets the order that both merges and the sort rely on. When case is ignored, the folded names
// decide first and the ordinal comparison settles ties, so 'A' and 'a' have a fixed order and do
// not compare as equal.
int DiffSnapshotFastComparer::CompareNamesStable(std::string_view a, std::string_view b, bool caseSensitive) noexcept {
    if (caseSensitive) return TextUtil::CompareUtf16Ordinal(a, b);
    const int folded = TextUtil::CompareOrdinalIgnoreCase(a, b);
    if (folded != 0) return folded;
    return TextUtil::CompareUtf16Ordinal(a, b);
}

// Hashes match regardless of letter case and surrounding white space: ' AB12' equals 'ab12'. If
// either value is blank the raw texts must be identical, so a missing hash does not match a real
// one.
bool DiffSnapshotFastComparer::IsSameFileContent(std::string_view a, std::string_view b) {
    if (TextUtil::IsBlank(a) || TextUtil::IsBlank(b)) return a == b;
    return TextUtil::EqualsOrdinalIgnoreCase(TextUtil::TrimView(a), TextUtil::TrimView(b));
}

// Checks its arguments and options itself, since it can be called without CanUseFastSnapshotDiff,
// and throws where that method would answer false for a prefix, detail or an unlimited list.
// Failures on the snapshots come before the first progress report.
DiffResult DiffSnapshotFastComparer::DiffSnapshotsFast(const std::string& manifestDbPath, std::int64_t leftSeq,
                                                       std::int64_t rightSeq,
                                                       const std::optional<DiffOptions>& maybeOptions,
                                                       const DiffProgressSink& progress,
                                                       const CancellationToken& token) {
    if (TextUtil::IsBlank(manifestDbPath)) throw ArgumentNullError("manifestDbPath");
    if (leftSeq < 1) throw ArgumentOutOfRangeError("leftSeq");
    if (rightSeq < 1) throw ArgumentOutOfRangeError("rightSeq");
    const DiffOptions options = maybeOptions.value_or(DiffOptions());
    if (options.PathPrefix && !options.PathPrefix->empty()) {
        throw InvalidOperationError("Fast snapshot diff does not support --prefix. Use the normal diff pipeline.");
    }
    if (options.Detail) {
        throw InvalidOperationError("Fast snapshot diff does not support --detail. Use the normal diff pipeline.");
    }
    if (options.IncludeLists && options.ListLimit < 0) {
        throw InvalidOperationError("Fast snapshot diff does not support --limit -1. Use the normal diff pipeline.");
    }
    auto report = [&](const DiffProgress& value) {
        if (progress) progress(value);
    };

    ManifestDbReader reader(manifestDbPath);
    const auto left = reader.ReadSnapshotBaseRow(leftSeq, token);
    if (!left) throw InvalidOperationError("Snapshot seq=" + std::to_string(leftSeq) + " not found.");
    const auto right = reader.ReadSnapshotBaseRow(rightSeq, token);
    if (!right) throw InvalidOperationError("Snapshot seq=" + std::to_string(rightSeq) + " not found.");
    if (!IsCompleteStatus(left->Status)) {
        throw InvalidOperationError("Left snapshot is not finalized (status=" + std::to_string(left->Status) + ").");
    }
    if (!IsCompleteStatus(right->Status)) {
        throw InvalidOperationError("Right snapshot is not finalized (status=" + std::to_string(right->Status) + ").");
    }
    // The root hash is where the walk starts, so a completed snapshot without one cannot be
    // compared here.
    if (!left->RootTreeHash || TextUtil::IsBlank(*left->RootTreeHash)) {
        throw InvalidOperationError("Left snapshot does not have root_tree_hash.");
    }
    if (!right->RootTreeHash || TextUtil::IsBlank(*right->RootTreeHash)) {
        throw InvalidOperationError("Right snapshot does not have root_tree_hash.");
    }
    // Any value other than the two explicit ones follows the snapshots: one case-sensitive side is
    // enough to compare case-sensitively.
    bool caseSensitive;
    switch (options.PathComparison) {
    case DiffPathComparison::Ordinal: caseSensitive = true; break;
    case DiffPathComparison::OrdinalIgnoreCase: caseSensitive = false; break;
    default: caseSensitive = left->CaseSensitive || right->CaseSensitive; break;
    }
    // Past this check, a comparison that ignores case means that both snapshots ignore case as
    // well.
    if (!caseSensitive && (left->CaseSensitive || right->CaseSensitive)) {
        throw InvalidOperationError(
            "Fast snapshot diff does not support ignore-case comparison on case-sensitive snapshots. Use the normal "
            "diff pipeline.");
    }
    // The base from which unchanged entries are worked out, taken from the counts recorded in the
    // snapshot row: 100 files, 20 folders and 3 links give 123.
    const std::int64_t leftEntries = CheckedAdd(CheckedAdd(left->FileCount, left->DirCount), left->SymlinkCount);

    DiffResult result;
    // Equal root hashes mean equal trees, so no payload is read and the left count serves for both
    // sides. This returns before the accumulator exists, so SetLists is not called on this result.
    if (*left->RootTreeHash == *right->RootTreeHash) {
        const std::int32_t n = ClampToInt(leftEntries);
        DiffProgress done;
        done.Phase = DiffProgressPhase::Done;
        done.TotalLeft = n;
        done.TotalRight = n;
        done.LoadedLeft = n;
        done.LoadedRight = n;
        done.ComparedLeft = n;
        done.Unchanged = n;
        report(done);
        result.UnchangedCount = n;
        return result;
    }

    DiffProgress comparing;
    comparing.Phase = DiffProgressPhase::Comparing;
    report(comparing);
    Accumulator accumulator(options);
    // The connection, the lookup and the cache are declared in the order they depend on each
    // other, so they are destroyed in reverse, with the connection closed last.
    SqliteConnection connection = reader.OpenConnection(token);
    TreeRowLookup lookup(connection);
    std::shared_ptr<ZstdTreeObjectStore> store;
    // The store may stay null; that becomes an error only when an external tree has to be opened.
    if (auto root = ManifestDbReader::TryGetTreeStoreRootFromDbPath(reader.DbPath())) {
        store = std::make_shared<ZstdTreeObjectStore>(*root, 4);
    }
    PayloadCache cache(lookup, store, kPayloadCacheCapacity);
    Walk walk(cache, accumulator, caseSensitive, token);
    walk.Pending.reserve(128);
    walk.Pending.push_back(CompareTask{*left->RootTreeHash, *right->RootTreeHash, std::string()});
    // Stored entries can be merged directly only if both snapshots use the case rule of this
    // comparison. After the check above, this is false only for a case-sensitive comparison with a
    // snapshot that ignores case: it may hold 'a' before 'B', while ordinal order wants 'B' first.
    const bool presorted = caseSensitive == left->CaseSensitive && caseSensitive == right->CaseSensitive;
    std::int64_t comparedPairs = 0;
    while (!walk.Pending.empty()) {
        token.ThrowIfCancellationRequested();
        CompareTask task = std::move(walk.Pending.back());
        walk.Pending.pop_back();
        // Equal hashes end the work on this pair before anything is loaded. The entries below it
        // are neither left-only nor changed, so the subtraction at the end counts them as
        // unchanged.
        if (task.LeftHash == task.RightHash) continue;
        // A damaged trees payload may list a folder whose tree is its own or an ancestor's.
        ManifestDbReader::ThrowIfTreeTooDeep(task.Depth);
        walk.CurrentDepth = task.Depth;
        // Loading the right payload may push the left one out of the cache; the shared pointer in
        // leftPayload keeps its bytes valid until the pair is done.
        const PayloadRef leftPayload = cache.GetPayload(task.LeftHash, token);
        const PayloadRef rightPayload = cache.GetPayload(task.RightHash, token);
        if (presorted) {
            walk.CompareDirStreaming(leftPayload, rightPayload, task.Prefix);
        } else {
            std::vector<TreeEntry> leftEntriesList = walk.DecodeToList(leftPayload);
            std::vector<TreeEntry> rightEntriesList = walk.DecodeToList(rightPayload);
            // Must be the same order as the merge uses, with the same case flag, or
            // CompareDirLists would mispair names.
            auto less = [&](const TreeEntry& a, const TreeEntry& b) {
                return CompareNamesStable(a.Name, b.Name, caseSensitive) < 0;
            };
            std::stable_sort(leftEntriesList.begin(), leftEntriesList.end(), less);
            std::stable_sort(rightEntriesList.begin(), rightEntriesList.end(), less);
            walk.CompareDirLists(leftEntriesList, rightEntriesList, task.Prefix);
        }
        ++comparedPairs;
        // Reports after pairs 4096, 8192 and so on. Pairs skipped for equal hashes are not
        // counted, so a walk over few changed folders may send no report from here.
        if (progress && comparedPairs % 4096 == 0) {
            DiffProgress value;
            value.Phase = DiffProgressPhase::Comparing;
            value.RightOnly = accumulator.RightOnly;
            value.LeftOnly = accumulator.LeftOnly;
            value.Changed = accumulator.Changed;
            report(value);
        }
    }

    const std::int32_t rightOnly = ClampToInt(accumulator.RightOnly);
    const std::int32_t leftOnly = ClampToInt(accumulator.LeftOnly);
    const std::int32_t changed = ClampToInt(accumulator.Changed);
    // Left-only and changed paths each use up one left entry, and the rest is unchanged: 123
    // entries with 5 left-only and 2 changed leave 116. Right-only paths are not part of the left
    // count. The subtraction uses the 64-bit counts before clamping, and the floor of zero covers
    // recorded counts smaller than what the walk found.
    const std::int32_t unchanged =
        ClampToInt(std::max<std::int64_t>(0, leftEntries - accumulator.LeftOnly - accumulator.Changed));
    DiffProgress done;
    done.Phase = DiffProgressPhase::Done;
    // Widened to 64 bits before adding, because the sum of four clamped counts can exceed the
    // 32-bit range.
    done.ComparedLeft = static_cast<std::int64_t>(rightOnly) + leftOnly + changed + unchanged;
    done.RightOnly = rightOnly;
    done.LeftOnly = leftOnly;
    done.Changed = changed;
    done.Unchanged = unchanged;
    report(done);
    result.RightOnlyCount = rightOnly;
    result.LeftOnlyCount = leftOnly;
    result.ChangedCount = changed;
    result.UnchangedCount = unchanged;
    result.Truncated = accumulator.Truncated();
    // Ownership of the lists passes to the result, and the accumulator's pointers are null
    // afterwards. The last argument is null because only three lists are gathered here.
    result.SetLists(std::move(accumulator.RightOnlyList), std::move(accumulator.LeftOnlyList),
                    std::move(accumulator.ChangedList), nullptr);
    return result;
}

} // namespace kavel
