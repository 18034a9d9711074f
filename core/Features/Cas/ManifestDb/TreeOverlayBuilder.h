#pragma once
// Builds the tree of a scoped save: takes a base snapshot's root tree and a set of edits (folders
// replaced by freshly saved trees, files and links added or replaced, paths deleted), rebuilds only
// the folders on the way from the edits to the root, reuses every other base tree by its hash, and
// returns the new root with the payloads of the trees it created. Nothing is stored here; the
// caller hands the created trees to the snapshot writer.
//
// Name comparison follows the tree's case flag (ordinal when case-sensitive, ordinal ignoring case
// otherwise); an upsert keeps the form of a name already stored. A deletion only removes: where
// the base holds no folder on its way, nothing is made or replaced for it. Edits at any depth the readers
// accept reach the root; an edit whose parent folder lies deeper than ManifestDbReader::kMaxTreeDepth
// is refused with InvalidDataError "Tree depth exceeded safety limit (4096).".

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Common/Base/Cancellation.h"
#include "core/Features/Cas/IIncrementalHasher.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"

namespace kavel {

class ManifestDbReader;

class TreeOverlayBuilder {
public:
    struct DirReplace {
        std::string LogicalDirPath;
        std::string NewTreeHash;
        bool operator==(const DirReplace&) const = default;
    };
    struct FileUpsert {
        std::string LogicalFilePath;
        std::string ContentHash;
        std::int64_t Bytes = 0;
        std::int64_t LastWriteUtcTicks = 0;
        bool operator==(const FileUpsert&) const = default;
    };
    struct SymlinkUpsert {
        std::string LogicalPath;
        std::string LinkKind;
        std::optional<std::string> LinkTarget;  // absent is refused; empty text is a link without target
        bool operator==(const SymlinkUpsert&) const = default;
    };
    struct PathDelete {
        std::string LogicalPath;
        bool operator==(const PathDelete&) const = default;
    };

    struct CreatedTree {
        std::string TreeHash;
        std::vector<std::uint8_t> Payload;
        bool operator==(const CreatedTree&) const = default;
    };
    struct OverlayResult {
        std::string NewRootTreeHash;
        std::vector<CreatedTree> NewTrees;
    };

    enum class ChildEditKind { Delete = 0, DirReplace = 1, FileUpsert = 2, SymlinkUpsert = 3 };
    struct ChildEdit {
        std::string Name;
        ChildEditKind Kind = ChildEditKind::Delete;
        std::string DirTreeHash;
        std::string ContentHash;
        std::int64_t Bytes = 0;
        std::int64_t LastWriteUtcTicks = 0;
        std::string LinkKind;
        std::optional<std::string> LinkTarget;
        bool operator==(const ChildEdit&) const = default;
    };

    // The reader (borrowed) only reads payloads. ArgumentNullError "reader" / "hasherFactory".
    TreeOverlayBuilder(ManifestDbReader* reader, HasherFactory hasherFactory);

    // Applies the edits to the tree baseRootTreeHash. Edit paths are normalised as
    // ScopedLogicalPath::Normalize does; in a case-sensitive tree (saved on Linux) a '\' in them is
    // a name character, as in the tree's own names. Errors (nothing is returned then):
    // ArgumentNullError "baseRootTreeHash"; the path normaliser's errors; InvalidOperationError
    // "Cannot replace root directory.", "Cannot delete root.", "Edits under replaced directory are
    // not allowed. Replaced='<R>', EditDir='<P>'", "DirTreeHash is required.", "ContentHash is
    // required.", "LinkKind is required.", "LinkTarget is required.", "Failed to decode tree
    // payload. tree_hash='<h>'"; InvalidDataError for an edit deeper than the tree depth limit;
    // read errors and cancellation.
    OverlayResult Apply(const std::string& baseRootTreeHash, const std::vector<DirReplace>& dirReplacements,
                        const std::vector<FileUpsert>& fileUpserts, const std::vector<SymlinkUpsert>& symlinkUpserts,
                        const std::vector<PathDelete>& deletes, bool caseSensitive, const CancellationToken& token);

    // (parent, name) at the last '/'; without '/' the parent is the root.
    static std::pair<std::string, std::string> SplitParentAndName(const std::string& path);

private:
    class Application;

    ManifestDbReader* m_reader;
    HasherFactory m_hasherFactory;
};

} // namespace kavel
