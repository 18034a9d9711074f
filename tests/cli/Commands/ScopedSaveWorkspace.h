#pragma once
// A workspace for the end-to-end tests of scoped saves and fuse: runs the real kavel in it and
// reads snapshots back from manifest.db (rows with sqlite3, trees through the manifest reader).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

class ScopedSaveWorkspace : public WorkspaceFixture {
protected:
    // "root|files|dirs|links|bytes" of the newest completed snapshot (or of the given seq).
    std::string Summary(const std::string& where = "status=1 ORDER BY seq DESC LIMIT 1") const {
        return Sql("SELECT root_tree_hash||'|'||file_count||'|'||dir_count||'|'||symlink_count||'|'||total_bytes "
                   "FROM snapshots WHERE " + where + ";");
    }
    std::string SnapshotCount() const { return Sql("SELECT count(*) FROM snapshots;"); }
    std::string SnapshotFolders() const { return Shell("ls .kavel/snapshots/main | sort"); }
    int ChunkFileCount() const { return std::stoi(Shell("find .kavel/store/cas -type f -name '*.zst' | wc -l")); }

    // Every entry of the newest completed snapshot: path -> "F <hash> <bytes>", "D" or "L <kind> <target>".
    std::map<std::string, std::string> Listing() const {
        const std::string root = Sql("SELECT root_tree_hash FROM snapshots WHERE status=1 ORDER BY seq DESC LIMIT 1;");
        std::map<std::string, std::string> entries;
        ManifestDbReader reader(Manifest());
        for (const auto& row : reader.EnumerateTreeEntries(root, true)) {
            std::string text;
            switch (row.Kind) {
                case ManifestTreeEntryKind::File:
                    text = "F " + row.ContentHash.value_or("") + " " + std::to_string(row.Bytes);
                    break;
                case ManifestTreeEntryKind::Directory:
                    text = "D";
                    break;
                default:
                    text = "L " + row.LinkKind.value_or("") + " " + row.LinkTarget.value_or("");
                    break;
            }
            entries[row.RelativePath] = text;
        }
        return entries;
    }
};

} // namespace kavel::test
