// End-to-end tests of damaged files under .kavel/store that a command reads on its way: a
// file-metadata cache row whose chunk list nests a million levels, and a tree object file whose
// frame declares far more than a tree object holds. Each command ends in seconds, with memory
// bounded by the largest valid object, and a later run is not affected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

constexpr long kMemoryBoundKb = 300 * 1024;

class DamagedStoreFilesEndToEndTest : public WorkspaceFixture {
protected:
    std::string CacheSql(const std::string& query) const {
        return Shell("sqlite3 .kavel/store/filemeta.db " + Quote(query));
    }
};

// Within three times the undamaged run, with a little room for starting the program on a busy machine.
void ExpectPromptAndBounded(const RunResult& damaged, const RunResult& undamaged, const std::string& what) {
    EXPECT_LE(damaged.seconds, std::max(3 * undamaged.seconds, undamaged.seconds + 2.0)) << what;
    EXPECT_LT(damaged.peakResidentKb, kMemoryBoundKb) << what;
}

TEST_F(DamagedStoreFilesEndToEndTest, ACacheRowNestedAMillionLevelsReadsAsNoChunks) {
    WriteFile(m_ws / "a.bin", RandomBytes(300000, 8));
    Shell("touch -d '2020-01-01 00:00' a.bin");  // held still long before the save: cached
    SaveOk();
    struct Case {
        const char* name;
        std::string list;  // SQL text of the chunk list
    };
    const std::vector<Case> cases = {
        {"closed", "replace(hex(zeroblob(1000000)),'00','[') || replace(hex(zeroblob(1000000)),'00',']')"},
        {"never closed", "replace(hex(zeroblob(1000000)),'00','[')"},
    };
    for (const auto& c : cases) {
        CacheSql("UPDATE file_meta_cache SET chunks_json = " + c.list +
                 "; UPDATE file_meta_cache SET chunks_blob = CAST(chunks_json AS BLOB);");
        ASSERT_EQ(CacheSql("SELECT length(chunks_blob) >= 1000000 FROM file_meta_cache;"), "1") << c.name;
        auto save = Save();
        EXPECT_EQ(save.exitCode, 0) << c.name << save.err;
        // The row was not trusted: the file was read again and its row written anew.
        EXPECT_EQ(CacheSql("SELECT length(chunks_blob) < 1000 FROM file_meta_cache;"), "1") << c.name;
        auto validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << c.name << validate.out << validate.err;
    }
}

// Damaged forms of a plain tree object: a frame that declares 650 MB but holds six bytes, and a frame
// header alone that declares 2 GiB.
struct Damage {
    const char* name;
    const char* bytes;  // printf format
};
const std::vector<Damage> kDamages = {
    {"650 MB declared", "\\x28\\xb5\\x2f\\xfd\\xa0\\x80\\x36\\xbe\\x26\\x31\\x00\\x00abcdef"},
    {"2 GiB header", "\\x28\\xb5\\x2f\\xfd\\xa0\\xff\\xff\\xff\\x7f"},
};

// A folder of 16,000 files of long names keeps its tree in a tree object file, which a save reads
// for what the previous snapshot holds and fuse reads to merge two snapshots.
class DamagedTreeObjectTest : public DamagedStoreFilesEndToEndTest {
protected:
    static constexpr int kFiles = 16000;
    void AddFiles(int from, int to) const {
        const std::string prefix(200, 'n');
        for (int i = from; i < to; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "%05d", i);
            WriteFile(m_ws / ("big/" + prefix + name), "x");
        }
        Shell("find big -type f -exec touch -d '2020-01-01 00:00' {} +");  // cached by the next save
    }
    // The tree object file of big while it holds `files` files.
    std::string ObjectOfBig(int files) const {
        const std::string hash = Sql("SELECT tree_hash FROM trees WHERE entry_count = " + std::to_string(files) + ";");
        const std::string object = Shell("find .kavel/store/trees -name " + Quote(hash + ".ktree.zst"));
        EXPECT_FALSE(object.empty()) << files;
        return object;
    }
    void Damage(const std::string& object, const struct Damage& damage) const {
        Shell("chmod u+w " + Quote(object) + "; printf '" + damage.bytes + "' > " + Quote(object));
    }
};

TEST_F(DamagedTreeObjectTest, SaveAndFuseEndPromptlyWithBoundedMemory) {
    AddFiles(0, kFiles);
    SaveOk();
    AddFiles(kFiles, kFiles + 1);
    SaveOk();
    const std::string older = ObjectOfBig(kFiles);
    const std::string newer = ObjectOfBig(kFiles + 1);
    const std::string keep = m_ws / "kept.ktree.zst";
    Shell("cp " + Quote(newer) + " " + Quote(keep));

    // The runs on undamaged objects: a save of the unchanged folder and a fuse of the two snapshots.
    const auto save = Save();
    ASSERT_EQ(save.exitCode, 0) << save.err;
    const std::string left = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 1;");
    const std::string right = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 3;");
    const auto fuse = Kavel({"fuse", left, right});
    ASSERT_EQ(fuse.exitCode, 0) << fuse.err;

    for (const auto& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        Damage(older, damage);
        const std::string snapshots = Sql("SELECT count(*) FROM snapshots;");
        // Fuse reads the damaged tree and says so.
        const auto damagedFuse = Kavel({"fuse", left, right});
        EXPECT_EQ(damagedFuse.exitCode, 1) << damagedFuse.err;
        EXPECT_NE(damagedFuse.err.find("Error: Tree object file is corrupt: '" + m_ws.Path()), std::string::npos)
            << damagedFuse.err;
        ExpectPromptAndBounded(damagedFuse, fuse, "fuse");
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), snapshots);

        // What the previous snapshot holds is only a shortcut: the save goes on without it.
        Damage(newer, damage);
        const auto damagedSave = Save();
        EXPECT_EQ(damagedSave.exitCode, 0) << damagedSave.err;
        ExpectPromptAndBounded(damagedSave, save, "save");
    }

    // SIGTERM (Ctrl+C's twin) during a save over the damaged object ends it at once. The save is
    // signalled at its first progress line; the script says "signalled <exit code> <ms from the
    // signal to the end>", or "ended <exit code>" when the save ended before showing one.
    TempDir logs;
    const std::string fifo = Quote(logs / "pipe");
    const std::string outcome = Shell(
        "export XDG_DATA_HOME=" + Quote(logs / "data") + "; mkfifo " + fifo + "; " + Quote(KavelBinary()) +
        " save >/dev/null 2>" + fifo + " </dev/null & pid=$!; sent=''; "
        "while IFS= read -r line; do "
        "  if [ -z \"$sent\" ]; then kill -TERM $pid; sent=$(date +%s%N); fi; "
        "done < " + fifo + "; wait $pid; code=$?; "
        "[ -n \"$sent\" ] && echo \"signalled $code $(( ($(date +%s%N) - sent) / 1000000 ))\" || echo \"ended $code\"");
    int code = -1;
    long ms = 0;
    if (std::sscanf(outcome.c_str(), "signalled %d %ld", &code, &ms) == 2) {
        // Canceled, or done before the signal came.
        EXPECT_TRUE(code == 130 || code == 0) << outcome;
        EXPECT_LT(ms, 10000) << outcome;
    } else {
        EXPECT_EQ(outcome, "ended 0");
    }
    const auto next = Save();
    EXPECT_EQ(next.exitCode, 0) << next.err;
}

}  // namespace
}  // namespace kavel::test
