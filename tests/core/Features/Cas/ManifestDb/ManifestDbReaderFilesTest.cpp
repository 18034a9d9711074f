/*
 * Checks how the manifest reader lists files, folders and links, from the older per-snapshot
 * tables and from stored trees. The first test looks at the generated SQL and its parameters
 * without a database; the others fill a fixture, open a reader on its path and drain the streams.
 * Selections pass through path normalization and, where names ignore case, upper-casing or NOCASE,
 * so many rows here are near misses that a loose filter would let in. The diff tests also fix the
 * order, files before links, and the errors for unusable snapshots.
 */
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"

#include <gtest/gtest.h>

#include "core/Common/Base/Errors.h"
#include "core/Common/Text/TextUtil.h"
#include "tests/core/Features/Cas/ManifestDb/ManifestDbReaderFixture.h"

namespace kavel {
namespace {

using test::DirEntry;
using test::FileEntry;
using test::LinkEntry;
using test::ManifestFixture;

// Older databases: per-snapshot tables, no trees. With or without the path_key columns.
constexpr const char* kLegacyWithKeySql = R"SQL(
CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT, is_windows INTEGER, status INTEGER);
CREATE TABLE files (seq INTEGER, path TEXT, path_key TEXT, bytes INTEGER, content_hash TEXT, file_id INTEGER);
CREATE TABLE dirs (seq INTEGER, path TEXT, path_key TEXT);
CREATE TABLE symlinks (seq INTEGER, path TEXT, path_key TEXT, kind TEXT, target TEXT);
)SQL";
// Besides path_key, this layout lacks is_windows and status in snapshots and file_id in files, so
// a statement that names one of these columns fails here.
constexpr const char* kLegacyNoKeySql = R"SQL(
CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT);
CREATE TABLE files (seq INTEGER, path TEXT, bytes INTEGER, content_hash TEXT);
CREATE TABLE dirs (seq INTEGER, path TEXT);
CREATE TABLE symlinks (seq INTEGER, path TEXT, kind TEXT, target TEXT);
)SQL";

// Paths of a Windows snapshot (seq 1) and a case-sensitive one (seq 2), stored in both layouts.
void AddLegacyRows(ManifestFixture& fixture, bool withKey) {
    // Near misses for a folder selection of my_dir: myXdir/a matches if '_' acts as a LIKE
    // wildcard, and my_dir2/a matches if the prefix is compared without its closing slash. Src2/a
    // does the same for "Src" in the case-sensitive snapshot.
    const std::vector<std::pair<int, std::string>> files = {
        {1, "src/Main.cs"}, {1, "my_dir/a"}, {1, "myXdir/a"}, {1, "my_dir2/a"}, {1, "b.txt"},
        {2, "src/a"},       {2, "Src2/a"},
    };
    const std::vector<std::pair<int, std::string>> dirs = {
        {1, "src"}, {1, "my_dir"}, {1, "myXdir"}, {1, "my_dir2"}, {2, "src"}, {2, "Src2"},
    };
    // Keys follow the snapshot's case rule: seq 1 stores SRC/MAIN.CS for src/Main.cs, while seq 2
    // repeats the path unchanged.
    auto key = [&](int seq, const std::string& path) {
        return seq == 1 ? TextUtil::ToUpperInvariant(path) : path;
    };
    int n = 0;
    for (const auto& [seq, path] : files) {
        auto statement = fixture.Db().Prepare(
            withKey ? "INSERT INTO files(seq, path, path_key, bytes, content_hash) VALUES(?1, ?2, ?3, ?4, ?5);"
                    : "INSERT INTO files(seq, path, bytes, content_hash) VALUES(?1, ?2, ?4, ?5);");
        // The parameters are numbered, so ?4 and ?5 keep their places when the text without
        // path_key skips ?3. The running n becomes bytes, which makes my_dir/a, the second file, 2
        // bytes long.
        statement.Bind(1, seq).Bind(2, path).Bind(4, ++n).Bind(5, "H-" + path);
        if (withKey) statement.Bind(3, key(seq, path));
        statement.Run();
    }
    for (const auto& [seq, path] : dirs) {
        auto statement = fixture.Db().Prepare(withKey ? "INSERT INTO dirs VALUES(?1, ?2, ?3);"
                                                      : "INSERT INTO dirs VALUES(?1, ?2);");
        statement.Bind(1, seq).Bind(2, path);
        // Bound conditionally, because the statement without a key has two parameters and index 3
        // would be out of range.
        if (withKey) statement.Bind(3, key(seq, path));
        statement.Run();
    }
    auto link = fixture.Db().Prepare(withKey ? "INSERT INTO symlinks VALUES(1, 'src/link', 'SRC/LINK', 'file', 'Main.cs');"
                                             : "INSERT INTO symlinks VALUES(1, 'src/link', 'file', 'Main.cs');");
    link.Run();
}

std::vector<std::string> FilePaths(ManifestRowStream<ManifestFileRow> stream) {
    std::vector<std::string> paths;
    for (const auto& row : stream) paths.push_back(row.RelativePath);
    return paths;
}

std::vector<std::string> DirPaths(ManifestRowStream<ManifestDirRow> stream) {
    std::vector<std::string> paths;
    for (const auto& row : stream) paths.push_back(row.RelativePath);
    return paths;
}

TEST(ManifestDbReaderFilesTest, StatementsCarrySelectionValuesOnlyAsParameters) {
    EXPECT_EQ(ManifestDbReader::BuildSelectPathsSql("files", true, {}, true, "bytes, content_hash"),
              (ManifestDbReader::BuiltSql{
                  "SELECT path, bytes, content_hash FROM files WHERE seq = $seq ORDER BY path_key;", {}}));
    EXPECT_EQ(ManifestDbReader::BuildSelectPathsSql("dirs", false, {{}, {}}, false).Text,
              "SELECT path FROM dirs WHERE seq = $seq ORDER BY path;");

    // "./src\Main.cs " loses its "./", has '\' turned into '/' and is upper-cased to "SRC/MAIN.CS
    // ", with the trailing space kept as part of the name. "my_dir/" loses its slash. File and
    // folder parameters are numbered separately, as $fp0, $fp1 and $dp0.
    const ManifestDbSelection selection({"./src\\Main.cs ", "x'); DROP TABLE files; --"}, {"my_dir/"});
    auto windows = ManifestDbReader::BuildSelectPathsSql("files", true, selection, true);
    EXPECT_EQ(windows.Parameters, (std::vector<std::pair<std::string, std::string>>{
                                      {"$fp0", "SRC/MAIN.CS "}, {"$fp1", "X'); DROP TABLE FILES; --"}, {"$dp0", "MY_DIR"}}));
    EXPECT_EQ(windows.Text.find("DROP"), std::string::npos);
    EXPECT_EQ(windows.Text.find("MY_DIR"), std::string::npos);

    // A case-sensitive snapshot keeps '\' as a name character and the letter case.
    std::vector<std::pair<std::string, std::string>> parameters;
    const std::string filter = ManifestDbReader::BuildWhereClause(false, {{"a\\b"}, {}}, false, "f", parameters);
    EXPECT_EQ(parameters, (std::vector<std::pair<std::string, std::string>>{{"$fp0", "a\\b"}}));
    EXPECT_EQ(filter, " AND (f.path IN ($fp0))");
    // parameters still holds $fp0 from the call above, so this also checks that an empty selection
    // clears the output list as well as giving no filter.
    EXPECT_EQ(ManifestDbReader::BuildWhereClause(false, {}, false, {}, parameters), "");
    EXPECT_TRUE(parameters.empty());
}

TEST(ManifestDbReaderFilesTest, OlderTablesWithAndWithoutKeyColumn) {
    for (bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "path_key" : "no path_key");
        ManifestFixture fixture(withKey ? kLegacyWithKeySql : kLegacyNoKeySql);
        AddLegacyRows(fixture, withKey);
        ManifestDbReader reader(fixture.DbPath());

        // Windows snapshot (names ignore case): upper-cased key, or NOCASE on path.
        EXPECT_EQ(FilePaths(reader.EnumerateFiles(1, {{"SRC/main.CS"}, {}}, true)),
                  std::vector<std::string>{"src/Main.cs"});
        std::vector<ManifestFileRow> rows;
        // My_Dir must find my_dir/a alone: case is ignored, but '_' stands for itself and the
        // folder name must end at a slash.
        for (const auto& row : reader.EnumerateFiles(1, {{}, {"My_Dir"}}, true)) rows.push_back(row);
        EXPECT_EQ(rows, (std::vector<ManifestFileRow>{{"my_dir/a", 2, "H-my_dir/a"}}));
        EXPECT_EQ(DirPaths(reader.EnumerateDirs(1, {{}, {"my_dir"}}, true)), std::vector<std::string>{"my_dir"});
        EXPECT_EQ(FilePaths(reader.EnumerateFiles(1, {}, true)).size(), 5u);

        // Case-sensitive snapshot: "Src" selects neither through equality nor as a prefix.
        EXPECT_TRUE(FilePaths(reader.EnumerateFiles(2, {{}, {"Src"}}, false)).empty());
        EXPECT_TRUE(DirPaths(reader.EnumerateDirs(2, {{}, {"Src"}}, false)).empty());
        EXPECT_EQ(FilePaths(reader.EnumerateFiles(2, {{}, {"src"}}, false)), std::vector<std::string>{"src/a"});
        // The result follows path order, not selection order: 'S' sorts before 's' in a byte-wise
        // comparison, so Src2/a comes first although it was asked for second.
        EXPECT_EQ(FilePaths(reader.EnumerateFiles(2, {{"src/a", "Src2/a"}, {}}, false)),
                  (std::vector<std::string>{"Src2/a", "src/a"}));
    }
}

TEST(ManifestDbReaderFilesTest, DiffStreamFromOlderTablesGivesFilesThenLinks) {
    ManifestFixture fixture(kLegacyWithKeySql);
    AddLegacyRows(fixture, true);
    ManifestDbReader reader(fixture.DbPath());

    std::vector<ManifestDiffEntryRow> rows;
    for (const auto& row : reader.EnumerateFilesAndSymlinksForDiff(1, {{}, {"src"}}, false)) rows.push_back(row);
    // Whole rows are compared, so fields not set here must keep their defaults. That includes the
    // file's LastWriteUtcTicks, as the older files table has no column for it.
    ManifestDiffEntryRow file;
    file.RelativePath = "src/Main.cs";
    file.ContentHash = "H-src/Main.cs";
    file.Bytes = 1;
    ManifestDiffEntryRow link;
    link.RelativePath = "src/link";
    link.LinkKind = "file";
    link.LinkTarget = "Main.cs";
    link.Kind = 1;
    EXPECT_EQ(rows, (std::vector<ManifestDiffEntryRow>{file, link}));
    EXPECT_THROW(reader.EnumerateFilesAndSymlinksForDiff(-1, {}, true).Next(), ArgumentOutOfRangeError);

    // Neither trees nor the older tables: the database's own error.
    ManifestFixture bare("CREATE TABLE snapshots (seq INTEGER PRIMARY KEY, space TEXT, snapshot_id TEXT);");
    EXPECT_THROW(ManifestDbReader(bare.DbPath()).EnumerateFilesAndSymlinksForDiff(1, {}, true).Next(), SqliteError);
}

TEST(ManifestDbReaderFilesTest, DiffStreamFromTreeGivesFilesBeforeLinks) {
    ManifestFixture fixture;
    // D goes in before R, because AddTree turns the alias in a folder entry into a hash at once.
    // Both trees list a link first, yet z and d/f must come out before either link.
    fixture.AddTree("D", {LinkEntry("inner-link", "y"), FileEntry("f", "HF", 3, 33)});
    fixture.AddTree("R", {LinkEntry("a-link", "x"), DirEntry("d", "D"), FileEntry("z", "HZ", 9, 99)});
    const auto seq = fixture.AddSnapshot("main", "s", 1, "R");
    const auto pending = fixture.AddSnapshot("main", "p", 0, std::nullopt);
    // A root that is present but names no stored tree. It passes the missing-root check, which
    // stops the pending snapshot, and fails later, when the tree payload is looked up.
    const auto emptyRoot = fixture.AddSnapshot("main", "e", 1, std::string());
    ManifestDbReader reader(fixture.DbPath());

    std::vector<ManifestDiffEntryRow> rows;
    for (const auto& row : reader.EnumerateFilesAndSymlinksForDiff(seq, {}, true)) rows.push_back(row);
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.RelativePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"z", "d/f", "a-link", "d/inner-link"}));
    EXPECT_EQ(rows[0].LastWriteUtcTicks, 99);
    EXPECT_EQ(rows[0].Bytes, 9);
    EXPECT_EQ(rows[0].ContentHash, "HZ");
    EXPECT_EQ(rows[2].Kind, 1);
    EXPECT_EQ(rows[2].LinkTarget, "x");
    EXPECT_EQ(rows[2].ContentHash, "");
    EXPECT_FALSE(rows[2].LastWriteUtcTicks);

    rows.clear();
    // The last argument has the opposite sense to that of EnumerateFiles: false here ignores case,
    // so D/F finds d/f. The argument decides, since the snapshot row itself was stored as
    // case-sensitive.
    for (const auto& row : reader.EnumerateFilesAndSymlinksForDiff(seq, {{"D/F"}, {}}, false)) rows.push_back(row);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].RelativePath, "d/f");

    // Drains the stream, because errors may appear only while rows are read. The "no error" text
    // turns a missing exception into a readable mismatch.
    auto error = [&](std::int64_t s) {
        try {
            for (auto& row : reader.EnumerateFilesAndSymlinksForDiff(s, {}, true)) (void)row;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(error(pending), "Snapshot seq=" + std::to_string(pending) + " not found or missing root_tree_hash.");
    EXPECT_EQ(error(999), "Snapshot seq=999 not found or missing root_tree_hash.");
    EXPECT_EQ(error(emptyRoot), "Tree payload not found for tree_hash=''.");
}

} // namespace
} // namespace kavel
