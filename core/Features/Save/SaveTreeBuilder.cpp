/*
 * Builds one tree per folder, bottom-up, from the reports of a folder walk and of the workers that
 * finish files; a folder's hash becomes an entry of its parent's tree. State sits in one node per
 * logical path, the root under the empty path. A folder is ready once it has been exited, no
 * discovered file is pending and its child folders have their hashes; the thread that finds it
 * ready builds the payload, runs the handlers and climbs to the parent. A folder's files, links
 * and subfolders must be reported before its exit, and a file's discovery before its completion.
 */
#include "core/Features/Save/SaveTreeBuilder.h"

#include <algorithm>
#include <cstring>

#include "core/Common/Base/Errors.h"
#include "core/Common/Base/ResourceFailure.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/SpillableTreePayloadWriter.h"

namespace kavel {

namespace {

// A completed file as the builder keeps it until its folder's tree is built: one record of a byte
// string per file (name, content hash, length, last-write ticks), instead of an Entry and its texts
// on the heap, so that a folder of many files holds about a hundred bytes per file.
void AppendText(std::string& records, std::string_view text) {
    // The length goes in front of the bytes, so a text may hold any character and needs no
    // terminator. With a 5-byte name and a 64-byte hash, one file record takes 4+5 + 4+64 + 8+8 =
    // 93 bytes.
    const auto size = static_cast<std::uint32_t>(text.size());
    records.append(reinterpret_cast<const char*>(&size), sizeof size);
    records.append(text);
}

void AppendInt64(std::string& records, std::int64_t value) {
    records.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Returns a view into records and moves at past the text, so the view is valid only while the
// underlying string is unchanged. Reads must follow the order of the appends, because a record
// carries no field tags.
std::string_view ReadText(std::string_view records, std::size_t& at) {
    std::uint32_t size = 0;
    // Copied rather than read through a cast pointer: texts of varying length leave the numbers at
    // unaligned offsets.
    std::memcpy(&size, records.data() + at, sizeof size);
    at += sizeof size;
    const std::string_view text = records.substr(at, size);
    at += size;
    return text;
}

std::int64_t ReadInt64(std::string_view records, std::size_t& at) {
    std::int64_t value = 0;
    std::memcpy(&value, records.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

} // namespace

// Lock order: a parent's gate may be held while a child's is taken, never the reverse. The map
// mutex may be taken under a gate, so code holding the map mutex must not take a gate.
struct SaveTreeBuilder::DirNode {
    std::mutex gate;  // guards every member below
    // Set once and not changed afterwards; a value here means the handlers have accepted the tree.
    std::optional<std::string> treeHash;
    std::string files;  // the completed files' records (AppendText, AppendInt64)
    // Used only to size the entry list before the records are unpacked.
    std::size_t fileCount = 0;
    std::vector<Entry> links;
    std::vector<DirChild> children;
    std::unordered_map<std::string, std::size_t> childIndex;  // child logical path -> position
    // Files discovered but not yet completed; the folder cannot be finalised while this is above
    // zero.
    std::int32_t pendingFiles = 0;
    // Set by the folder's exit. Without it, a pending count that drops to zero between two
    // discoveries would look like a finished folder.
    bool enumerationClosed = false;
    // A thread is recording the folder's tree (its handlers run); treeHash is set once they have.
    bool finalizing = false;
};

SaveTreeBuilder::SaveTreeBuilder(HasherFactory hasherFactory, bool caseSensitive, const std::string& tempRoot,
                                 std::int64_t spillThresholdBytes)
    : m_hasherFactory(std::move(hasherFactory)), m_caseSensitive(caseSensitive),
      m_spoolDir(tempRoot + "/" + std::string(kSpoolFolderName)), m_spillThreshold(spillThresholdBytes) {
    if (!m_hasherFactory) throw ArgumentNullError("hasherFactory");
    if (TextUtil::IsBlank(tempRoot)) throw ArgumentNullError("tempRoot");
    m_nodes.emplace(std::string(), std::make_shared<DirNode>());
}

SaveTreeBuilder::~SaveTreeBuilder() = default;

void SaveTreeBuilder::AddTreeFinalizedHandler(TreeFinalizedHandler handler) {
    std::lock_guard lock(m_handlersMutex);
    m_handlers.push_back(std::move(handler));
}

// "a/b/c.txt" gives {"a/b", "c.txt"}; a path without a slash, such as "c.txt", gives the empty
// parent, which is the root.
std::pair<std::string, std::string> SaveTreeBuilder::SplitParentAndName(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(path)};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::shared_ptr<SaveTreeBuilder::DirNode> SaveTreeBuilder::GetOrCreateNode(const std::string& path) {
    std::lock_guard lock(m_mapMutex);
    if (auto found = m_nodes.find(path); found != m_nodes.end()) return found->second;
    // Checked only for a path not yet in the map, and before the insert, so a path that is refused
    // leaves no node behind.
    ManifestDbReader::ThrowIfFolderTooDeep(path);
    return m_nodes.emplace(path, std::make_shared<DirNode>()).first->second;
}

std::shared_ptr<SaveTreeBuilder::DirNode> SaveTreeBuilder::TryGetNode(const std::string& path) const {
    std::lock_guard lock(m_mapMutex);
    auto it = m_nodes.find(path);
    return it == m_nodes.end() ? nullptr : it->second;
}

void SaveTreeBuilder::LinkChild(const std::string& parent, const std::string& name, const std::string& path) {
    // Before the parent lists a child that could never be finished.
    ManifestDbReader::ThrowIfFolderTooDeep(path);
    auto node = GetOrCreateNode(parent);
    std::lock_guard gate(node->gate);
    // Linking the same child again does nothing, so the walk and the ancestor check may both link
    // a folder without giving its parent two entries.
    if (node->childIndex.contains(path)) return;
    node->childIndex.emplace(path, node->children.size());
    node->children.push_back(DirChild{name, path, std::nullopt});
}

// Links a folder and its ancestors from the top down. For "a/b/c" the loop links "a" under the
// root, "a/b" under "a" and "a/b/c" under "a/b". An ancestor left unlinked would be missing from
// its parent's tree, and the parent could be finalised without waiting for it.
void SaveTreeBuilder::EnsureAncestorChainLinked(const std::string& dir) {
    if (dir.empty()) return;
    // Fast path: the directory is known and linked (the normal depth-first walk).
    if (TryGetNode(dir)) {
        auto [parent, name] = SplitParentAndName(dir);
        auto parentNode = TryGetNode(parent);
        if (parentNode) {
            std::lock_guard gate(parentNode->gate);
            if (parentNode->childIndex.contains(dir)) return;
        }
    }
    std::size_t pos = 0;
    while (true) {
        auto slash = dir.find('/', pos);
        const std::string current = slash == std::string::npos ? dir : dir.substr(0, slash);
        auto [parent, name] = SplitParentAndName(current);
        LinkChild(parent, name, current);
        GetOrCreateNode(current);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
}

void SaveTreeBuilder::OnDirectoryEnter(const std::string& path) { GetOrCreateNode(path); }

void SaveTreeBuilder::OnDirectoryExit(const std::string& path) {
    auto node = GetOrCreateNode(path);
    {
        std::lock_guard gate(node->gate);
        node->enumerationClosed = true;
    }
    // Called after the gate is released, since finalising locks the same non-recursive mutex. This
    // finishes a folder whose files are already done, and an empty one, for which no file
    // completion would come.
    TryFinalizeUpwards(path);
}

void SaveTreeBuilder::OnDirectoryListed(const std::string& path) {
    if (path.empty()) return;
    auto [parent, name] = SplitParentAndName(path);
    EnsureAncestorChainLinked(parent);
    LinkChild(parent, name, path);
    GetOrCreateNode(path);
}

void SaveTreeBuilder::OnSymlinkListed(const std::string& path, const std::string& linkKind,
                                      const std::string& target) {
    if (path.empty()) return;
    auto [parent, name] = SplitParentAndName(path);
    EnsureAncestorChainLinked(parent);
    auto node = GetOrCreateNode(parent);
    std::lock_guard gate(node->gate);
    // A link is complete as soon as it is listed, so it adds nothing to the pending count.
    node->links.push_back(Entry{TreeEntryKind::Symlink, name, linkKind, target, 0, 0});
}

void SaveTreeBuilder::OnFileDiscovered(const std::string& path) {
    if (path.empty()) return;
    auto [parent, name] = SplitParentAndName(path);
    EnsureAncestorChainLinked(parent);
    auto node = GetOrCreateNode(parent);
    std::lock_guard gate(node->gate);
    // Must happen before the file's completion is reported: a completion that came first would
    // find nothing to subtract, and this increment would then keep the folder open.
    ++node->pendingFiles;
}

void SaveTreeBuilder::OnFileCompleted(const std::string& path, const std::string& contentHash, std::int64_t length,
                                      std::int64_t lastWriteTicks) {
    if (path.empty()) return;
    try {
        auto [parent, name] = SplitParentAndName(path);
        auto node = GetOrCreateNode(parent);
        {
            std::lock_guard gate(node->gate);
            AppendText(node->files, name);
            AppendText(node->files, contentHash);
            AppendInt64(node->files, length);
            AppendInt64(node->files, lastWriteTicks);
            ++node->fileCount;
            // The record is appended and the count lowered under one lock, so a thread that sees
            // zero pending files also sees the last file's record.
            if (node->pendingFiles > 0) --node->pendingFiles;
            // Not ready yet: whoever makes it ready (the last file, or the walk leaving it) finalises it.
            if (!node->treeHash && (node->pendingFiles > 0 || !node->enumerationClosed)) return;
        }
        TryFinalizeUpwards(parent);
    } catch (...) {
        auto named = ResourceFailure::Named(std::current_exception(), "saving '" + path + "'");
        {
            std::lock_guard lock(m_failureMutex);
            // Keeps the first failure only. The save service rethrows it when the root ends up
            // without a hash, in place of a general message.
            if (!m_firstFailure) m_firstFailure = named;
        }
        throw;
    }
}

std::exception_ptr SaveTreeBuilder::FirstFileCompletedFailure() const {
    std::lock_guard lock(m_failureMutex);
    return m_firstFailure;
}

std::optional<std::string> SaveTreeBuilder::TryGetTreeHash(const std::string& path) const {
    auto node = TryGetNode(path);
    if (!node) return std::nullopt;
    std::lock_guard gate(node->gate);
    return node->treeHash;
}

// Finalises the folder and then its ancestors until one is not ready. No finish is missed: a child
// publishes its hash before its thread looks at the parent, and an exit marks the parent closed
// before looking at the children, so the later of the two sees both facts.
void SaveTreeBuilder::TryFinalizeUpwards(std::string path) {
    // Each step climbs one level, so the cascade ends at the root at the latest.
    for (;;) {
        auto node = TryGetNode(path);
        if (!node) return;
        if (!TryFinalizeNode(node, path)) return;
        if (path.empty()) return;
        path = SplitParentAndName(path).first;
    }
}

// Returns true when the caller may go on to the parent, which includes a tree that another thread
// has recorded or is recording. In the latter case the parent still finds no child hash and stops
// the climb; the recording thread climbs again when it is done.
bool SaveTreeBuilder::TryFinalizeNode(const std::shared_ptr<DirNode>& node, const std::string& path) {
    std::vector<Entry> entries;
    {
        std::lock_guard gate(node->gate);
        if (node->treeHash) return true;
        if (!node->enumerationClosed || node->pendingFiles > 0) return false;
        // Resolve every child's hash; the child's gate may be taken while ours is held.
        for (DirChild& child : node->children) {
            if (child.TreeHash) continue;
            auto childNode = TryGetNode(child.LogicalPath);
            // A child is linked before its node is created, so the node may not exist yet. The
            // child's own finish brings a thread back here.
            if (!childNode) return false;
            std::lock_guard childGate(childNode->gate);
            if (!childNode->treeHash) return false;
            child.TreeHash = childNode->treeHash;
        }
        entries.reserve(node->fileCount + node->links.size() + node->children.size());
        // Unpacks in the order OnFileCompleted wrote: name, content hash, length, ticks. The
        // records and links stay in the node until the tree is recorded, so an attempt that fails
        // in a handler can be repeated.
        for (std::size_t at = 0; at < node->files.size();) {
            Entry file;
            file.Kind = TreeEntryKind::File;
            file.Name = ReadText(node->files, at);
            file.A = ReadText(node->files, at);
            file.I1 = ReadInt64(node->files, at);
            file.I2 = ReadInt64(node->files, at);
            entries.push_back(std::move(file));
        }
        entries.insert(entries.end(), node->links.begin(), node->links.end());
        for (const DirChild& child : node->children)
            entries.push_back(Entry{TreeEntryKind::Directory, child.Name, *child.TreeHash, std::string(), 0, 0});
    }

    const auto entryCount = static_cast<std::int32_t>(entries.size());
    // Built without the gate, so hashing or spooling a large folder blocks no other thread. Two
    // threads may therefore build the same tree; the check below lets one of them record it.
    auto [hash, payload] = BuildPayloadAndHash(entries);

    {
        std::lock_guard gate(node->gate);
        if (node->treeHash || node->finalizing) {
            if (payload.SpoolFilePath) {
                try {
                    posix::RemoveFile(*payload.SpoolFilePath);
                } catch (...) {
                    // the tree is done by another thread; a spool file that stays is never read
                }
            }
            return true;
        }
        node->finalizing = true;
    }
    // The folder counts as done only once its tree is recorded: a handler that fails (memory ran
    // out) leaves it without a hash, so that no parent, and no snapshot, names a tree never written.
    try {
        std::vector<TreeFinalizedHandler> handlers;
        {
            std::lock_guard lock(m_handlersMutex);
            // Copied so that the handlers run without the mutex held.
            handlers = m_handlers;
        }
        // Handlers may move the bytes out of the payload, as the save service's does, so it must
        // not be read after this loop.
        for (auto& handler : handlers) handler(path, hash, entryCount, payload);
    } catch (...) {
        std::lock_guard gate(node->gate);
        node->finalizing = false;
        throw;
    }
    {
        std::lock_guard gate(node->gate);
        node->treeHash = hash;
        // The entries are in the payload now; free them (their buffers too, which clearing keeps).
        std::string().swap(node->files);
        node->fileCount = 0;
        std::vector<Entry>().swap(node->links);
    }
    if (!path.empty()) {
        auto parent = TryGetNode(SplitParentAndName(path).first);
        if (parent) {
            std::lock_guard gate(parent->gate);
            auto it = parent->childIndex.find(path);
            // Spares the parent a lookup of this child. It is only a shortcut: the parent
            // otherwise reads the hash from the child's node.
            if (it != parent->childIndex.end() && !parent->children[it->second].TreeHash)
                parent->children[it->second].TreeHash = hash;
        }
    }

    return true;
}

int SaveTreeBuilder::CompareEntryNames(const std::string& a, const std::string& b) const {
    return TreePayloadCodec::CompareNames(a, b, m_caseSensitive);
}

std::pair<std::string, SaveTreeBuilder::TreePayloadRef> SaveTreeBuilder::BuildPayloadAndHash(
    std::vector<Entry>& entries) {
    // Files arrive in the order the workers finish them; sorting by name makes the payload, and so
    // the hash, independent of that order.
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& x, const Entry& y) { return CompareEntryNames(x.Name, y.Name) < 0; });
    // One hasher per build, because several folders may be built at the same time.
    std::unique_ptr<IIncrementalHasher> hasher = m_hasherFactory();
    SpillableTreePayloadWriter writer(hasher.get(), m_spoolDir, m_spillThreshold);
    TreePayloadRef payload;
    try {
        // The header carries the entry count, which is why the whole list must be known before
        // writing starts.
        writer.WriteHeader(static_cast<std::uint32_t>(entries.size()));
        for (const Entry& e : entries)
            writer.WriteEntry(TreePayloadCodec::TreeEntry{e.Kind, e.Name, e.A, e.B, e.I1, e.I2});
        if (writer.HasSpilled()) {
            payload.IsExternal = true;
            payload.SpoolFilePath = writer.SpoolFilePath();
        } else {
            payload.InlinePayload = writer.TakeInlinePayload();
        }
        writer.Dispose();
    } catch (...) {
        try {
            if (writer.HasSpilled()) {
                // The path is copied before the writer is disposed, and the file is removed after
                // that.
                std::string spool = writer.SpoolFilePath();
                writer.Dispose();
                posix::RemoveFile(spool);
            }
        } catch (...) {
            // the build's own error is rethrown below; a spool that stays is never read
        }
        throw;
    }
    // The writer was given this hasher, so the hash is taken only after the header and the last
    // entry have been written.
    std::string hash = hasher->FinalizeHexAndReset();
    hasher->Dispose();
    return {std::move(hash), std::move(payload)};
}

} // namespace kavel
