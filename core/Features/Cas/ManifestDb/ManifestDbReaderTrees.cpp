// ManifestDbReader: tree payloads, tree walks and selections.
//
// A walk keeps a last-in-first-out work list of (tree hash, path prefix, depth). For each tree it
// pops, it finds the payload (the walk's LRU cache, else one prepared lookup in `trees`), decodes
// it in memory, or, for an external tree (empty payload row), streams it from the tree object
// store with a 64 KiB buffer; then it hands out the tree's entries in payload order and pushes the
// folders to visit. Thus one tree's entries come together, a folder's row comes before its
// contents, and folders are visited last-listed first. Nothing is sorted across folders.
// VisitNewTrees walks the same way over the trees of many snapshots, skipping those its caller's
// set of trees read already covers (ManifestVisitedTrees.h), and checks what the entry walk checks.
//
// Every payload a walk reads is checked against its tree hash: an inline one as its row is read
// (TreeRowLookup; a cached one was checked when it was read), an external one by the tree object
// store as it streams, at its last byte, before the walk hands out the tree's last entry.
//
// Damaged data stops a walk with InvalidDataError: a missing payload, a bad header or entry, an
// entry name that could escape its folder (empty, ".", "..", containing '/' or NUL, or '\' where
// the tree's names are not case-sensitive and '\' would be read as a separator), or nesting deeper
// than kMaxTreeDepth (a damaged database whose trees refer back to an ancestor). Each error of a
// tree names it, and the tree object file of an external one (TreeReadError); an object file whose
// records cannot be read says "Invalid KTREE payload for tree_hash='<hash>'." before the store's
// own text.

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <algorithm>
#include <unordered_set>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestVisitedTrees.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"
#include "core/Features/Cas/TreeReadError.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"

namespace kavel {

namespace {

constexpr const char* kBlankArgumentMessage =
    "The value cannot be an empty string or composed entirely of whitespace.";
[[noreturn]] void ThrowPayloadNotFound(const std::string& hash) {
    throw InvalidDataError("Tree payload not found for tree_hash='" + hash + "'.");
}

std::string InvalidPayloadText(const std::string& hash) {
    return "Invalid KTREE payload for tree_hash='" + hash + "'.";
}

// objectPath: the tree object file of an external tree, empty for a tree kept in its row.
[[noreturn]] void ThrowInvalidPayload(const std::string& hash, const std::string& objectPath) {
    throw InvalidDataError(TreeReadError::Named(InvalidPayloadText(hash), hash, objectPath));
}

// read(), a read of the tree's payload, with its errors named as the walks name them.
template <typename Read>
auto NamedRead(const std::string& hash, const std::string& objectPath, Read read) {
    try {
        return read();
    } catch (...) {
        TreeReadError::RethrowNamedInWalk(hash, objectPath, InvalidPayloadText(hash));
    }
}

[[noreturn]] void ThrowNoTreesPayload() {
    throw InvalidOperationError("Manifest DB does not contain trees.payload.");
}

// A name must be one path component that stays inside its folder.
void CheckEntryName(const std::string& name, bool caseSensitive, const std::string& treeHash,
                    const std::string& objectPath) {
    const bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                     name.find('\0') != std::string::npos ||
                     (!caseSensitive && name.find('\\') != std::string::npos);
    if (bad) {
        throw InvalidDataError(TreeReadError::Named(
            "Invalid entry name in KTREE payload for tree_hash='" + treeHash + "'.", treeHash, objectPath));
    }
}

bool TextEquals(std::string_view a, std::string_view b, bool caseSensitive) {
    return caseSensitive ? a == b : TextUtil::EqualsOrdinalIgnoreCase(a, b);
}

// path equals dir, or lies below it (starts with dir followed by '/').
bool IsSameOrBelow(std::string_view path, std::string_view dir, bool caseSensitive) {
    if (caseSensitive) {
        return path == dir || (path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir));
    }
    // Case-folded forms may differ in byte length, so compare dir with each leading part of path
    // that ends where a component ends.
    for (std::size_t from = 0;;) {
        const std::size_t slash = path.find('/', from);
        if (TextUtil::EqualsOrdinalIgnoreCase(path.substr(0, slash), dir)) return true;
        if (slash == std::string_view::npos) return false;
        from = slash + 1;
    }
}

bool IsStrictlyBelow(std::string_view path, std::string_view dir, bool caseSensitive) {
    return !TextEquals(path, dir, caseSensitive) && IsSameOrBelow(path, dir, caseSensitive);
}

std::string ChildPrefix(const std::string& folderPath) { return folderPath.empty() ? std::string() : folderPath + "/"; }

} // namespace

// The payload side shared by the walks of one stream: its connection, the prepared lookup, the
// payload cache and the set of trees known to be external.
class ManifestTreeSource {
public:
    // How a walk reads an external tree: streamed (entry and reachable walks) or loaded whole and
    // cached (the diff walk).
    enum class ExternalTrees { Stream, LoadWhole };

    // One tree being decoded.
    struct OpenTree {
        std::string hash;
        std::string objectPath;  // the tree object file of an external tree, else empty
        std::string prefix;
        int depth = 0;
        TreePayloadLruCache::Payload payload;
        std::unique_ptr<IReadStream> stream;
        std::unique_ptr<TreePayloadCodec::TreeEntryEnumerator> memory;
        std::unique_ptr<TreePayloadCodec::TreeEntryStreamEnumerator> streaming;  // reads stream

        // The next entry; false at the end. A damaged payload fails with InvalidDataError, an
        // external one that is not its tree's with the tree object store's IoError; an object file
        // whose records cannot be read fails with the store's error led by the walk's own text.
        bool MoveNext(TreePayloadCodec::TreeEntry& entry) {
            const bool more = NamedRead(hash, objectPath, [&] {
                return memory ? memory->MoveNext(entry) : streaming->MoveNext(entry);
            });
            if (!more && (memory ? memory->Failed() : streaming->Failed())) ThrowInvalidPayload(hash, objectPath);
            return more;
        }
    };

    ManifestTreeSource(ManifestDbReader& reader, ExternalTrees external, const CancellationToken& token,
                       std::int32_t cacheBytes = TreePayloadLruCache::kWalkMaxBytes)
        : m_reader(reader), m_externalMode(external), m_token(token),
          m_cache(TreePayloadLruCache::kWalkMaxItems, cacheBytes) {}

    // Opens the connection and prepares the lookup. Without trees.payload: InvalidOperationError.
    void Open() {
        m_connection = m_reader.OpenConnection(m_token);
        if (!m_reader.EnsureSchema(m_connection, m_token).TreesHasPayload) ThrowNoTreesPayload();
        m_lookup.emplace(m_connection);
    }

    void OpenExisting(SqliteConnection connection) {
        m_connection = std::move(connection);
        m_lookup.emplace(m_connection);
    }

    std::unique_ptr<OpenTree> OpenTreeFor(const std::string& hash, std::string prefix, int depth) {
        auto tree = std::make_unique<OpenTree>();
        tree->hash = hash;
        tree->prefix = std::move(prefix);
        tree->depth = depth;
        bool external = m_external.contains(hash);
        if (!external && !m_cache.TryGet(hash, tree->payload)) {
            auto found = m_lookup->Find(hash);
            if (!found) ThrowPayloadNotFound(hash);
            if (found->IsExternal()) {
                if (m_externalMode == ExternalTrees::Stream) {
                    m_external.insert(hash);
                    external = true;
                } else {
                    // Checked against its hash as it loads.
                    tree->objectPath = m_reader.GetTreeStoreOrThrow()->GetPathOrThrow(hash);
                    tree->payload = NamedRead(hash, tree->objectPath, [&] {
                        return std::make_shared<const std::vector<std::uint8_t>>(
                            m_reader.LoadExternalTree(hash, found->EntryCount, m_token));
                    });
                    m_cache.Add(hash, tree->payload);
                }
            } else {
                tree->payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(found->Payload));
                m_cache.Add(hash, tree->payload);
            }
        }
        if (external) {
            tree->objectPath = m_reader.GetTreeStoreOrThrow()->GetPathOrThrow(hash);
            tree->stream = NamedRead(hash, tree->objectPath, [&] { return m_reader.OpenExternalTreeStream(hash); });
            tree->streaming = NamedRead(hash, tree->objectPath, [&] {
                return std::make_unique<TreePayloadCodec::TreeEntryStreamEnumerator>(
                    *tree->stream, ManifestDbReader::kExternalTreeBufferSize, m_token);
            });
            if (!tree->streaming->HeaderValid()) ThrowInvalidPayload(hash, tree->objectPath);
        } else {
            tree->memory = std::make_unique<TreePayloadCodec::TreeEntryEnumerator>(*tree->payload);
            if (!tree->memory->HeaderValid()) ThrowInvalidPayload(hash, tree->objectPath);
        }
        return tree;
    }

private:
    ManifestDbReader& m_reader;
    ExternalTrees m_externalMode;
    CancellationToken m_token;
    SqliteConnection m_connection;
    std::optional<TreeRowLookup> m_lookup;
    TreePayloadLruCache m_cache;
    std::unordered_set<std::string> m_external;
};

namespace {

struct PendingTree {
    std::string hash;
    std::string prefix;
    int depth = 0;
};

// What the entry walk and the diff walk share: the selection, the folders still to visit (last
// pushed, first read) and the tree whose entries are being handed out in payload order.
template <typename Row>
class PendingTreeWalk : public ManifestRowStream<Row>::Source {
protected:
    PendingTreeWalk(ManifestDbReader& reader, ManifestTreeSource::ExternalTrees external,
                    ManifestDbSelection selection, bool caseSensitive, CancellationToken token,
                    std::int32_t cacheBytes = TreePayloadLruCache::kWalkMaxBytes)
        : m_source(reader, external, token, cacheBytes), m_selection(std::move(selection)),
          m_caseSensitive(caseSensitive), m_token(std::move(token)) {}

    // Starts a walk at root with nothing else to visit.
    void BeginPass(const std::string& root) {
        m_stack.clear();
        m_stack.reserve(128);
        m_stack.push_back({root, std::string(), 0});
    }

    // The next entry of the walk; false once every queued tree is read.
    bool NextEntry(TreePayloadCodec::TreeEntry& entry) {
        for (;;) {
            if (!m_tree) {
                if (m_stack.empty()) return false;
                m_token.ThrowIfCancellationRequested();
                PendingTree pending = std::move(m_stack.back());
                m_stack.pop_back();
                ManifestDbReader::ThrowIfTreeTooDeep(pending.depth);
                m_tree = m_source.OpenTreeFor(pending.hash, std::move(pending.prefix), pending.depth);
            }
            if (m_tree->MoveNext(entry)) return true;
            m_tree.reset();
        }
    }

    // The path of an entry of the current tree, once its name is checked.
    std::string EntryPath(const TreePayloadCodec::TreeEntry& entry) const {
        CheckEntryName(entry.Name, m_caseSensitive, m_tree->hash, m_tree->objectPath);
        return m_tree->prefix + entry.Name;
    }

    // Queues the folder at path when it has a tree and the selection reaches into it.
    void Descend(const std::string& childTreeHash, const std::string& path) {
        if (!childTreeHash.empty() && ManifestDbReader::ShouldTraverseDir(path, m_selection, m_caseSensitive)) {
            m_stack.push_back({childTreeHash, ChildPrefix(path), m_tree->depth + 1});
        }
    }

    bool Selected(std::string_view path, bool isFolder) const {
        return ManifestDbReader::SelectionMatches(path, m_selection, m_caseSensitive, isFolder);
    }

    ManifestTreeSource m_source;
    ManifestDbSelection m_selection;
    bool m_caseSensitive;
    CancellationToken m_token;
    bool m_started = false;
    std::vector<PendingTree> m_stack;
    std::unique_ptr<ManifestTreeSource::OpenTree> m_tree;
};

// The entry walk of EnumerateTreeEntries.
class TreeEntryWalk final : public PendingTreeWalk<ManifestTreeEntryRow> {
public:
    TreeEntryWalk(ManifestDbReader& reader, std::string root, bool caseSensitive, ManifestDbSelection selection,
                  CancellationToken token, std::int32_t cacheBytes)
        : PendingTreeWalk(reader, ManifestTreeSource::ExternalTrees::Stream, std::move(selection), caseSensitive,
                          std::move(token), cacheBytes),
          m_root(std::move(root)) {}

    std::optional<ManifestTreeEntryRow> Next() override {
        if (!m_started) Start();
        for (;;) {
            TreePayloadCodec::TreeEntry entry;
            if (!NextEntry(entry)) return std::nullopt;
            if (auto row = Visit(entry)) return row;
        }
    }

private:
    void Start() {
        m_started = true;
        if (TextUtil::IsBlank(m_root)) throw ArgumentError(kBlankArgumentMessage, "rootTreeHash");
        m_token.ThrowIfCancellationRequested();
        m_source.Open();
        BeginPass(m_root);
    }

    std::optional<ManifestTreeEntryRow> Visit(TreePayloadCodec::TreeEntry& entry) {
        std::string path = EntryPath(entry);
        ManifestTreeEntryRow row;
        switch (entry.Kind) {
        case TreeEntryKind::File:
            if (!Selected(path, false)) return std::nullopt;
            row.Kind = ManifestTreeEntryKind::File;
            row.ContentHash = std::move(entry.A);
            row.Bytes = entry.I1;
            row.LastWriteUtcTicks = entry.I2;
            break;
        case TreeEntryKind::Directory:
            Descend(entry.A, path);
            if (!Selected(path, true)) return std::nullopt;
            row.Kind = ManifestTreeEntryKind::Directory;
            row.ChildTreeHash = std::move(entry.A);
            break;
        case TreeEntryKind::Symlink:
            if (!Selected(path, false)) return std::nullopt;
            row.Kind = ManifestTreeEntryKind::Symlink;
            row.LinkKind = std::move(entry.A);
            row.LinkTarget = std::move(entry.B);
            break;
        default:
            ThrowInvalidPayload(m_tree->hash, m_tree->objectPath);
        }
        row.RelativePath = std::move(path);
        return row;
    }

    std::string m_root;
};

// The walk of EnumerateReachableTreeHashesFromRoot: each reachable hash once, the root first. A
// hash is handed out before its payload is read; its children are read when the next one is asked.
class ReachableTreeWalk final : public ManifestRowStream<std::string>::Source {
public:
    ReachableTreeWalk(ManifestDbReader& reader, std::string root, CancellationToken token)
        : m_source(reader, ManifestTreeSource::ExternalTrees::Stream, token), m_root(std::move(root)),
          m_token(std::move(token)) {}

    std::optional<std::string> Next() override {
        if (!m_started) {
            m_started = true;
            if (TextUtil::IsBlank(m_root)) {
                throw ArgumentError(kBlankArgumentMessage, "rootTreeHash");
            }
            m_token.ThrowIfCancellationRequested();
            m_source.Open();
            m_stack.reserve(128);
            m_stack.push_back(m_root);
        }
        if (m_expand) {
            std::string hash = std::move(*m_expand);
            m_expand.reset();
            auto tree = m_source.OpenTreeFor(hash, std::string(), 0);
            TreePayloadCodec::TreeEntry entry;
            while (tree->MoveNext(entry)) {
                if (entry.Kind == TreeEntryKind::Directory && !entry.A.empty()) m_stack.push_back(std::move(entry.A));
            }
        }
        while (!m_stack.empty()) {
            m_token.ThrowIfCancellationRequested();
            std::string hash = std::move(m_stack.back());
            m_stack.pop_back();
            if (!m_seen.insert(hash).second) continue;
            m_expand = hash;
            return hash;
        }
        return std::nullopt;
    }

private:
    ManifestTreeSource m_source;
    std::string m_root;
    CancellationToken m_token;
    bool m_started = false;
    std::vector<std::string> m_stack;
    std::unordered_set<std::string> m_seen;
    std::optional<std::string> m_expand;
};

// The tree side of EnumerateFilesAndSymlinksForDiff: two walks over one payload cache, the first
// giving the files, the second the symbolic links. Folders are never given out.
class DiffTreeWalk final : public PendingTreeWalk<ManifestDiffEntryRow> {
public:
    DiffTreeWalk(ManifestDbReader& reader, SqliteConnection connection, std::int64_t seq,
                 ManifestDbSelection selection, bool caseSensitive, CancellationToken token)
        : PendingTreeWalk(reader, ManifestTreeSource::ExternalTrees::LoadWhole, std::move(selection), caseSensitive,
                          std::move(token)),
          m_connection(std::move(connection)), m_seq(seq) {}

    std::optional<ManifestDiffEntryRow> Next() override {
        if (!m_started) Start();
        for (;;) {
            TreePayloadCodec::TreeEntry entry;
            if (!NextEntry(entry)) {
                if (m_kind == TreeEntryKind::Symlink) return std::nullopt;
                m_kind = TreeEntryKind::Symlink;
                BeginPass(m_root);
                continue;
            }
            m_token.ThrowIfCancellationRequested();
            std::string path = EntryPath(entry);
            if (entry.Kind == TreeEntryKind::Directory) {
                Descend(entry.A, path);
                continue;
            }
            if (entry.Kind != m_kind || !Selected(path, false)) continue;
            ManifestDiffEntryRow row;
            row.RelativePath = std::move(path);
            if (entry.Kind == TreeEntryKind::File) {
                row.ContentHash = std::move(entry.A);
                row.Bytes = entry.I1;
                row.Kind = 0;
                row.LastWriteUtcTicks = entry.I2;
            } else {
                row.LinkKind = std::move(entry.A);
                row.LinkTarget = std::move(entry.B);
                row.Kind = 1;
            }
            return row;
        }
    }

private:
    void Start() {
        m_started = true;
        {
            auto root = m_connection.Prepare("SELECT root_tree_hash FROM snapshots WHERE seq = $seq LIMIT 1;");
            root.Bind("$seq", m_seq);
            if (!root.Step() || root.IsNull(0)) {
                throw InvalidOperationError("Snapshot seq=" + std::to_string(m_seq) +
                                            " not found or missing root_tree_hash.");
            }
            m_root = root.GetText(0);
        }
        m_source.OpenExisting(std::move(m_connection));
        BeginPass(m_root);
    }

    SqliteConnection m_connection;  // handed to m_source once the root is read
    std::int64_t m_seq;
    std::string m_root;
    TreeEntryKind m_kind = TreeEntryKind::File;
};

} // namespace

void ManifestDbReader::ThrowIfTreeTooDeep(int depth) {
    if (depth > kMaxTreeDepth) {
        throw InvalidDataError("Tree depth exceeded safety limit (" + std::to_string(kMaxTreeDepth) + ").");
    }
}

void ManifestDbReader::ThrowIfFolderTooDeep(std::string_view folderPath) {
    if (folderPath.empty()) return;
    ThrowIfTreeTooDeep(static_cast<int>(std::count(folderPath.begin(), folderPath.end(), '/')) + 1);
}

bool ManifestDbReader::SelectionMatches(std::string_view relativePath, const ManifestDbSelection& selection,
                                        bool caseSensitive, bool isFolder) {
    if (selection.IsEmpty()) return true;
    if (!isFolder) {
        for (const auto& file : selection.Files()) {
            if (TextEquals(relativePath, file, caseSensitive)) return true;
        }
    }
    for (const auto& dir : selection.Dirs()) {
        if (IsSameOrBelow(relativePath, dir, caseSensitive)) return true;
    }
    return false;
}

bool ManifestDbReader::ShouldTraverseDir(std::string_view folderPath, const ManifestDbSelection& selection,
                                         bool caseSensitive) {
    if (selection.IsEmpty() || folderPath.empty()) return true;
    for (const auto& dir : selection.Dirs()) {
        if (dir.empty() || IsSameOrBelow(folderPath, dir, caseSensitive) ||
            IsSameOrBelow(dir, folderPath, caseSensitive)) {
            return true;
        }
    }
    for (const auto& file : selection.Files()) {
        if (IsStrictlyBelow(file, folderPath, caseSensitive)) return true;
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> ManifestDbReader::ReadTreePayload(const std::string& treeHash,
                                                                           const CancellationToken& token) {
    if (TextUtil::IsBlank(treeHash)) throw ArgumentError(kBlankArgumentMessage, "treeHash");
    token.ThrowIfCancellationRequested();
    std::optional<TreeRowLookup::Row> row;
    {
        auto connection = OpenConnection(token);
        if (!EnsureSchema(connection, token).TreesHasPayload) return std::nullopt;
        row = TreeRowLookup(connection).Find(treeHash);
    }
    if (!row) return std::nullopt;
    if (!row->IsExternal()) return std::move(row->Payload);
    return LoadExternalTree(treeHash, row->EntryCount, token);
}

ManifestRowStream<ManifestTreeEntryRow> ManifestDbReader::EnumerateTreeEntries(std::string rootTreeHash,
                                                                               bool caseSensitive,
                                                                               ManifestDbSelection selection,
                                                                               CancellationToken token,
                                                                               std::int32_t payloadCacheBytes) {
    return ManifestRowStream<ManifestTreeEntryRow>(std::make_unique<TreeEntryWalk>(
        *this, std::move(rootTreeHash), caseSensitive, std::move(selection), std::move(token), payloadCacheBytes));
}

namespace {

// Runs inner (made lazily from the snapshot's tree meta at the first Next) and maps its rows.
template <typename T, typename Map>
ManifestRowStream<T> SnapshotTreeAdapter(ManifestDbReader& reader, std::int64_t seq, ManifestDbSelection selection,
                                         CancellationToken token, Map map) {
    return MakeManifestRowStream<T>(
        [&reader, seq, selection = std::move(selection), token = std::move(token), map = std::move(map),
         inner = std::optional<ManifestRowStream<ManifestTreeEntryRow>>()]() mutable -> std::optional<T> {
            if (!inner) {
                auto meta = reader.GetSnapshotTreeMeta(seq, token);
                if (meta.RootTreeHash.empty()) throw InvalidOperationError("Snapshot does not have root_tree_hash.");
                inner = reader.EnumerateTreeEntries(meta.RootTreeHash, meta.CaseSensitive, selection, token);
            }
            while (auto row = inner->Next()) {
                if (auto mapped = map(*row)) return mapped;
            }
            return std::nullopt;
        });
}

} // namespace

ManifestRowStream<ManifestDirRow> ManifestDbReader::EnumerateDirsFromTree(std::int64_t seq,
                                                                          ManifestDbSelection selection,
                                                                          CancellationToken token) {
    return SnapshotTreeAdapter<ManifestDirRow>(
        *this, seq, std::move(selection), std::move(token),
        [](ManifestTreeEntryRow& row) -> std::optional<ManifestDirRow> {
            if (row.Kind != ManifestTreeEntryKind::Directory || row.RelativePath.empty()) return std::nullopt;
            return ManifestDirRow{std::move(row.RelativePath)};
        });
}

ManifestRowStream<ManifestSymlinkRow> ManifestDbReader::EnumerateSymlinksFromTree(std::int64_t seq,
                                                                                  ManifestDbSelection selection,
                                                                                  CancellationToken token) {
    return SnapshotTreeAdapter<ManifestSymlinkRow>(
        *this, seq, std::move(selection), std::move(token),
        [](ManifestTreeEntryRow& row) -> std::optional<ManifestSymlinkRow> {
            if (row.Kind != ManifestTreeEntryKind::Symlink) return std::nullopt;
            return ManifestSymlinkRow{std::move(row.RelativePath), row.LinkKind.value_or(std::string()),
                                      row.LinkTarget.value_or(std::string())};
        });
}

ManifestRowStream<ManifestFileRow> ManifestDbReader::EnumerateFilesFromTree(std::int64_t seq,
                                                                            ManifestDbSelection selection,
                                                                            CancellationToken token) {
    return SnapshotTreeAdapter<ManifestFileRow>(
        *this, seq, std::move(selection), std::move(token),
        [](ManifestTreeEntryRow& row) -> std::optional<ManifestFileRow> {
            if (row.Kind != ManifestTreeEntryKind::File) return std::nullopt;
            return ManifestFileRow{std::move(row.RelativePath), row.Bytes, row.ContentHash.value_or(std::string())};
        });
}

ManifestRowStream<std::string> ManifestDbReader::EnumerateReachableTreeHashes(std::int64_t seq,
                                                                              CancellationToken token) {
    return MakeManifestRowStream<std::string>(
        [this, seq, token, inner = std::optional<ManifestRowStream<std::string>>()]() mutable
        -> std::optional<std::string> {
            if (!inner) {
                auto meta = GetSnapshotTreeMeta(seq, token);
                if (meta.RootTreeHash.empty()) throw InvalidOperationError("Snapshot does not have root_tree_hash.");
                inner = EnumerateReachableTreeHashesFromRoot(meta.RootTreeHash, token);
            }
            return inner->Next();
        });
}

ManifestRowStream<std::string> ManifestDbReader::EnumerateReachableTreeHashesFromRoot(std::string rootTreeHash,
                                                                                      CancellationToken token) {
    return ManifestRowStream<std::string>(
        std::make_unique<ReachableTreeWalk>(*this, std::move(rootTreeHash), std::move(token)));
}

void ManifestDbReader::VisitNewTrees(const std::string& rootTreeHash, bool caseSensitive,
                                     ManifestVisitedTrees& visited,
                                     const std::function<void(const TreePayloadCodec::TreeEntry& entry)>& onEntry,
                                     const std::function<void(const std::string& treeHash)>& onTree,
                                     const CancellationToken& token) {
    if (TextUtil::IsBlank(rootTreeHash)) throw ArgumentError(kBlankArgumentMessage, "rootTreeHash");
    token.ThrowIfCancellationRequested();
    // A root read before opens nothing: a history whose snapshots share their trees costs one
    // lookup per snapshot.
    if (visited.Covers(rootTreeHash, 0, caseSensitive)) return;
    ManifestTreeSource source(*this, ManifestTreeSource::ExternalTrees::Stream, token);
    source.Open();
    struct Pending {
        std::string hash;
        int depth = 0;
    };
    std::vector<Pending> stack;
    stack.reserve(128);
    stack.push_back({rootTreeHash, 0});
    TreePayloadCodec::TreeEntry entry;
    while (!stack.empty()) {
        token.ThrowIfCancellationRequested();
        Pending pending = std::move(stack.back());
        stack.pop_back();
        if (visited.Covers(pending.hash, pending.depth, caseSensitive)) continue;
        ThrowIfTreeTooDeep(pending.depth);
        const auto tree = source.OpenTreeFor(pending.hash, std::string(), pending.depth);
        while (tree->MoveNext(entry)) {
            CheckEntryName(entry.Name, caseSensitive, tree->hash, tree->objectPath);
            switch (entry.Kind) {
            case TreeEntryKind::File:
            case TreeEntryKind::Symlink:
                break;
            case TreeEntryKind::Directory:
                if (!entry.A.empty()) stack.push_back({entry.A, pending.depth + 1});
                break;
            default:
                ThrowInvalidPayload(tree->hash, tree->objectPath);
            }
            onEntry(entry);
        }
        // Only now is an external tree known to be its hash's (the store checks it at its end).
        visited.Add(pending.hash, pending.depth, caseSensitive);
        onTree(pending.hash);
    }
}

ManifestRowStream<ManifestDiffEntryRow> ManifestDbReader::EnumerateDiffRowsFromTree(SqliteConnection connection,
                                                                                    std::int64_t seq,
                                                                                    ManifestDbSelection selection,
                                                                                    bool caseSensitive,
                                                                                    CancellationToken token) {
    return ManifestRowStream<ManifestDiffEntryRow>(std::make_unique<DiffTreeWalk>(
        *this, std::move(connection), seq, std::move(selection), caseSensitive, std::move(token)));
}

} // namespace kavel
