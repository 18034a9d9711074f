#pragma once
// A workspace for the end-to-end tests of scoped saves and fuse: runs the real kavel in it and
// reads snapshots back from manifest.db (rows with sqlite3, trees through the manifest reader).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {

class ScopedSaveWorkspace : public ::testing::Test {
protected:
    void SetUp() override {
        auto init = RunKavel({"init"}, Opts());
        ASSERT_EQ(init.exitCode, 0) << init.err;
        RemoveTree(m_ws / "kavelignore.json");
    }

    RunOptions Opts() const {
        RunOptions options;
        options.cwd = m_ws.Path();
        options.timeoutSeconds = 120;
        return options;
    }
    RunResult Kavel(const std::vector<std::string>& args) const { return RunKavel(args, Opts()); }
    RunResult Save(std::vector<std::string> args = {}) const {
        args.insert(args.begin(), "save");
        return Kavel(args);
    }
    std::string Manifest() const { return m_ws / ".kavel/store/manifests/manifest.db"; }

    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    std::string Sql(const std::string& query) const {
        auto r = RunShell("sqlite3 " + Quote(Manifest()) + " " + Quote(query));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    std::string Shell(const std::string& command) const {
        auto r = RunShell(command, m_ws.Path());
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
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

    TempDir m_ws;
};

} // namespace kavel::test
