#include "core/Features/Cas/ManifestDb/TreeOverlayBuilder.h"

#include <algorithm>
#include <memory>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Common/Workspace/ScopedLogicalPath.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

namespace kavel {

using Entry = TreePayloadCodec::TreeEntry;

namespace {

// An edit's path in the tree's own terms: names of a case-sensitive tree may hold '\'.
std::string EditPath(const std::string& path, bool allowEmpty, bool caseSensitive) {
    return caseSensitive ? ScopedLogicalPath::NormalizeKeepingBackslash(path, allowEmpty)
                         : ScopedLogicalPath::Normalize(path, allowEmpty);
}

} // namespace

std::pair<std::string, std::string> TreeOverlayBuilder::SplitParentAndName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// The state of one Apply call.
class TreeOverlayBuilder::Application {
public:
    Application(ManifestDbReader& reader, const HasherFactory& hasherFactory, bool caseSensitive,
                const CancellationToken& token)
        : m_reader(reader), m_hasherFactory(hasherFactory), m_caseSensitive(caseSensitive), m_token(token) {}

    // Keys of every path- or name-keyed map: the text itself, or its upper-case form when names
    // ignore case.
    std::string Key(const std::string& text) const {
        return m_caseSensitive ? text : TextUtil::ToUpperInvariant(text);
    }
    bool NamesEqual(const std::string& a, const std::string& b) const {
        return TextUtil::Equals(a, b, Comparison());
    }
    StringComparison Comparison() const {
        return m_caseSensitive ? StringComparison::Ordinal : StringComparison::OrdinalIgnoreCase;
    }

    void AddEdit(const std::string& path, ChildEdit edit) {
        auto [parent, name] = SplitParentAndName(path);
        edit.Name = std::move(name);
        auto key = Key(parent);
        auto found = m_editsByParent.find(key);
        if (found == m_editsByParent.end()) {
            m_parentOrder.push_back(parent);
            found = m_editsByParent.emplace(key, std::vector<ChildEdit>()).first;
        }
        if (edit.Kind != ChildEditKind::Delete) m_addingParents.push_back(parent);
        found->second.push_back(std::move(edit));
    }

    void AddReplaced(const std::string& path) {
        if (m_replacedKeys.insert(Key(path)).second) m_replaced.push_back(path);
    }

    void CheckNothingUnderReplaced() const {
        for (const auto& parent : m_parentOrder) {
            for (const auto& replaced : m_replaced) {
                if (ScopedLogicalPath::IsUnderDirectory(parent, replaced, Comparison())) {
                    throw InvalidOperationError("Edits under replaced directory are not allowed. Replaced='" +
                                                replaced + "', EditDir='" + parent + "'");
                }
            }
        }
    }

    void MarkDirty() {
        for (const auto& parent : m_parentOrder) {
            ManifestDbReader::ThrowIfFolderTooDeep(parent);
            std::string current = parent;
            while (true) {
                // A folder already dirty has its whole chain marked and linked.
                if (!m_dirtyKeys.insert(Key(current)).second || current.empty()) break;
                auto [up, name] = SplitParentAndName(current);
                auto& children = m_dirtyChildren[Key(up)];
                if (children.keys.insert(Key(name)).second) children.names.push_back(name);
                current = up;
            }
        }
        // The folders that an edit adds something to, and their ancestors: only these may be made
        // where the base has no folder. A folder that only deletions reach is left as the base has it.
        for (const auto& parent : m_addingParents) {
            std::string current = parent;
            while (m_addingKeys.insert(Key(current)).second && !current.empty()) {
                current = SplitParentAndName(current).first;
            }
        }
    }

    bool HasDirty() const { return !m_dirtyKeys.empty(); }

    // Rebuilds the folder path (its base tree baseHash) and, first, each of its dirty child folders,
    // depth first in the order they were marked; gives its new tree hash. The folders on the way
    // are kept in a stack instead of recursing, so that the depth limit does not depend on the
    // thread's stack.
    std::string RebuildDir(const std::string& path, const std::optional<std::string>& baseHash) {
        std::vector<std::unique_ptr<Folder>> stack;
        if (auto known = BeginFolder(stack, path, baseHash)) return *known;
        std::optional<std::string> childHash;
        while (true) {
            Folder& folder = *stack.back();
            if (childHash) {
                Upsert(folder.entries, Entry::Directory((*folder.children)[folder.next - 1], *childHash));
                childHash.reset();
            }
            bool waiting = false;
            while (folder.children && folder.next < folder.children->size()) {
                const std::string& name = (*folder.children)[folder.next++];
                const std::string childPath = folder.path.empty() ? name : folder.path + "/" + name;
                if (m_replacedKeys.count(Key(childPath))) continue;
                std::optional<std::string> childBase;
                for (const auto& entry : folder.entries) {
                    if (NamesEqual(entry.Name, name)) {
                        if (entry.Kind == TreeEntryKind::Directory) childBase = entry.A;
                        break;
                    }
                }
                // Deletions below a name that is no folder of the base delete nothing: no folder
                // is made for them, and a file or link of that name stays.
                if (!childBase && !m_addingKeys.count(Key(childPath))) continue;
                const auto known = BeginFolder(stack, childPath, childBase);
                if (!known) {
                    waiting = true;
                    break;
                }
                Upsert(folder.entries, Entry::Directory(name, *known));
            }
            if (waiting) continue;
            std::string hash = FinishFolder(folder);
            stack.pop_back();
            if (stack.empty()) return hash;
            childHash = std::move(hash);
        }
    }

    std::vector<CreatedTree> TakeCreated() { return std::move(m_created); }

private:
    struct ChildSet {
        std::unordered_set<std::string> keys;
        std::vector<std::string> names;  // in the order first marked
    };

    // A folder being rebuilt: its entries so far and the next of its dirty child folders.
    struct Folder {
        std::string path;
        std::string key;
        std::optional<std::string> base;
        std::vector<Entry> entries;
        const std::vector<std::string>* children = nullptr;  // names of its dirty child folders
        std::size_t next = 0;
    };

    // The folder's hash when it was rebuilt before; else pushes it, with the entries of its base.
    std::optional<std::string> BeginFolder(std::vector<std::unique_ptr<Folder>>& stack, const std::string& path,
                                           const std::optional<std::string>& baseHash) {
        m_token.ThrowIfCancellationRequested();
        auto key = Key(path);
        if (auto done = m_rebuilt.find(key); done != m_rebuilt.end()) return done->second;
        auto folder = std::make_unique<Folder>();
        folder->path = path;
        folder->base = baseHash;
        if (baseHash) folder->entries = LoadEntries(*baseHash);
        if (auto children = m_dirtyChildren.find(key); children != m_dirtyChildren.end()) {
            folder->children = &children->second.names;
        }
        folder->key = std::move(key);
        stack.push_back(std::move(folder));
        return std::nullopt;
    }

    // Applies the folder's own edits to its entries (its dirty children are in them by now),
    // encodes and hashes the tree, and records it.
    std::string FinishFolder(Folder& folder) {
        if (auto edits = m_editsByParent.find(folder.key); edits != m_editsByParent.end()) {
            for (const auto& edit : edits->second) {
                switch (edit.Kind) {
                    case ChildEditKind::Delete:
                        RemoveByName(folder.entries, edit.Name);
                        break;
                    case ChildEditKind::DirReplace:
                        if (TextUtil::IsBlank(edit.DirTreeHash)) throw InvalidOperationError("DirTreeHash is required.");
                        Upsert(folder.entries, Entry::Directory(edit.Name, edit.DirTreeHash));
                        break;
                    case ChildEditKind::FileUpsert:
                        if (TextUtil::IsBlank(edit.ContentHash)) throw InvalidOperationError("ContentHash is required.");
                        Upsert(folder.entries, Entry::File(edit.Name, edit.ContentHash, edit.Bytes, edit.LastWriteUtcTicks));
                        break;
                    case ChildEditKind::SymlinkUpsert:
                        if (TextUtil::IsBlank(edit.LinkKind)) throw InvalidOperationError("LinkKind is required.");
                        if (!edit.LinkTarget) throw InvalidOperationError("LinkTarget is required.");
                        Upsert(folder.entries, Entry::Symlink(edit.Name, edit.LinkKind, *edit.LinkTarget));
                        break;
                }
            }
        }

        ThrowIfNameRepeats(folder.path, folder.entries);
        auto payload = TreePayloadCodec::EncodePayload(folder.entries, m_caseSensitive);
        auto hasher = m_hasherFactory();
        hasher->Append(std::span<const std::uint8_t>(payload));
        std::string hash = hasher->FinalizeHexAndReset();
        hasher->Dispose();
        if (!folder.base || hash != *folder.base) m_created.push_back({hash, std::move(payload)});
        m_rebuilt.emplace(folder.key, hash);
        return hash;
    }

    // A folder never holds two entries with one name, as stored (a name that is not valid UTF-8 is
    // stored in another form, which may be the name of its neighbour).
    void ThrowIfNameRepeats(const std::string& path, const std::vector<Entry>& entries) const {
        std::unordered_set<std::string> names;
        names.reserve(entries.size());
        for (const auto& entry : entries) {
            const std::string stored = TreePayloadCodec::Text(entry.Name);
            if (!names.insert(stored).second) {
                throw InvalidOperationError("Two entries would share the path '" +
                                            (path.empty() ? stored : path + "/" + stored) + "'.");
            }
        }
    }

    void RemoveByName(std::vector<Entry>& entries, const std::string& name) const {
        std::erase_if(entries, [&](const Entry& entry) { return NamesEqual(entry.Name, name); });
    }

    void Upsert(std::vector<Entry>& entries, Entry entry) const {
        for (const auto& existing : entries) {
            if (NamesEqual(existing.Name, entry.Name)) {
                entry.Name = existing.Name;  // keep the stored form of the name
                break;
            }
        }
        RemoveByName(entries, entry.Name);
        entries.push_back(std::move(entry));
    }

    const std::vector<Entry>& LoadEntries(const std::string& hash) {
        static const std::vector<Entry> kEmpty;
        if (TextUtil::IsBlank(hash)) return kEmpty;
        if (auto found = m_decoded.find(hash); found != m_decoded.end()) return found->second;
        auto payload = m_reader.ReadTreePayload(hash, m_token);
        if (!payload || payload->empty()) return kEmpty;
        std::vector<Entry> entries;
        if (!TreePayloadCodec::TryEnumerateEntries(*payload, entries)) {
            throw InvalidOperationError("Failed to decode tree payload. tree_hash='" + hash + "'");
        }
        return m_decoded.emplace(hash, std::move(entries)).first->second;
    }

    ManifestDbReader& m_reader;
    const HasherFactory& m_hasherFactory;
    const bool m_caseSensitive;
    const CancellationToken& m_token;

    std::unordered_map<std::string, std::vector<ChildEdit>> m_editsByParent;
    std::vector<std::string> m_parentOrder;
    std::unordered_set<std::string> m_replacedKeys;
    std::vector<std::string> m_replaced;
    std::unordered_set<std::string> m_dirtyKeys;
    std::vector<std::string> m_addingParents;     // parent paths of the edits that are no deletion
    std::unordered_set<std::string> m_addingKeys;  // those and their ancestors
    std::unordered_map<std::string, ChildSet> m_dirtyChildren;
    std::unordered_map<std::string, std::vector<Entry>> m_decoded;
    std::unordered_map<std::string, std::string> m_rebuilt;
    std::vector<CreatedTree> m_created;
};

TreeOverlayBuilder::TreeOverlayBuilder(ManifestDbReader* reader, HasherFactory hasherFactory)
    : m_reader(reader), m_hasherFactory(std::move(hasherFactory)) {
    if (!m_reader) throw ArgumentNullError("reader");
    if (!m_hasherFactory) throw ArgumentNullError("hasherFactory");
}

TreeOverlayBuilder::OverlayResult TreeOverlayBuilder::Apply(
    const std::string& baseRootTreeHash, const std::vector<DirReplace>& dirReplacements,
    const std::vector<FileUpsert>& fileUpserts, const std::vector<SymlinkUpsert>& symlinkUpserts,
    const std::vector<PathDelete>& deletes, bool caseSensitive, const CancellationToken& token) {
    if (TextUtil::IsBlank(baseRootTreeHash)) throw ArgumentNullError("baseRootTreeHash");
    Application app(*m_reader, m_hasherFactory, caseSensitive, token);

    for (const auto& replace : dirReplacements) {
        const auto path = EditPath(replace.LogicalDirPath, true, caseSensitive);
        if (path.empty()) throw InvalidOperationError("Cannot replace root directory.");
        app.AddReplaced(path);
        ChildEdit edit;
        edit.Kind = ChildEditKind::DirReplace;
        edit.DirTreeHash = replace.NewTreeHash;
        app.AddEdit(path, std::move(edit));
    }
    for (const auto& upsert : fileUpserts) {
        const auto path = EditPath(upsert.LogicalFilePath, false, caseSensitive);
        ChildEdit edit;
        edit.Kind = ChildEditKind::FileUpsert;
        edit.ContentHash = upsert.ContentHash;
        edit.Bytes = upsert.Bytes;
        edit.LastWriteUtcTicks = upsert.LastWriteUtcTicks;
        app.AddEdit(path, std::move(edit));
    }
    for (const auto& upsert : symlinkUpserts) {
        const auto path = EditPath(upsert.LogicalPath, false, caseSensitive);
        ChildEdit edit;
        edit.Kind = ChildEditKind::SymlinkUpsert;
        edit.LinkKind = upsert.LinkKind;
        edit.LinkTarget = upsert.LinkTarget;
        app.AddEdit(path, std::move(edit));
    }
    for (const auto& remove : deletes) {
        const auto path = EditPath(remove.LogicalPath, true, caseSensitive);
        if (path.empty()) throw InvalidOperationError("Cannot delete root.");
        app.AddEdit(path, ChildEdit{});
    }

    app.CheckNothingUnderReplaced();
    app.MarkDirty();
    if (!app.HasDirty()) return {baseRootTreeHash, {}};

    auto newRoot = app.RebuildDir(std::string(), baseRootTreeHash);
    if (newRoot == baseRootTreeHash) return {baseRootTreeHash, {}};
    return {std::move(newRoot), app.TakeCreated()};
}

} // namespace kavel
