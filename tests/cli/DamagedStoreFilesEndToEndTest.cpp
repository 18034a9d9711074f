// End-to-end tests of damaged files under .kavel/store that a command reads on its way: a
// file-metadata cache row whose chunk list nests a million levels, tree object files that declare far
// more than a tree object holds or differ from their tree by one bit. Each command ends in seconds,
// with memory bounded by the largest valid object, a save puts a damaged tree object right, and a
// later run is not affected. Store files that other zstd encoders framed differently are read too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <zstd.h>

#include <filesystem>
#include <functional>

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

// Within three times the undamaged run's work, with a little room for starting the program. Work is
// the programs' CPU time, which a machine whose cores are all busy does not stretch as it does the
// wall-clock time.
void ExpectPromptAndBounded(const RunResult& damaged, const RunResult& undamaged, const std::string& what) {
    EXPECT_LE(damaged.cpuSeconds, std::max(3 * undamaged.cpuSeconds, undamaged.cpuSeconds + 2.0)) << what;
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

// Chunk files that another encoder framed: one frame without a declared size that ends exactly on a
// 128 KiB boundary (131,072 bytes and 1 MiB), and a chunk in two frames. validate and extract read
// them like any chunk file.
TEST_F(DamagedStoreFilesEndToEndTest, ChunkFilesInOtherValidFramesAreRead) {
    // One byte repeated: the chunker never cuts such a file (below its largest chunk).
    WriteFile(m_ws / "a.bin", std::string(131072, 'a'));
    WriteFile(m_ws / "b.bin", std::string(1 << 20, 'b'));
    WriteFile(m_ws / "c.bin", std::string(300000, 'c'));
    SaveOk();
    ASSERT_EQ(Sql("SELECT count(*) FROM content_chunks;"), "3");  // one chunk each
    Shell("for f in $(find .kavel/store/cas -name '*.zst'); do "
          "  zstd -q -d -c \"$f\" > raw; "
          "  if [ $(stat -c %s raw) = 300000 ]; then "
          "    { head -c 100000 raw | zstd -q -c; tail -c +100001 raw | zstd -q -c; } > new; "
          "  else zstd -q -c --no-content-size < raw > new; fi; "
          "  chmod u+w \"$f\"; cat new > \"$f\"; "
          "done; rm raw new");
    ASSERT_EQ(Shell("for f in $(find .kavel/store/cas -name '*.zst'); do zstd -l \"$f\" 2>/dev/null | tail -1; done "
                    "| awk '{ print $1 }' | sort | tr '\\n' ' '"),
              "1 1 2 ");
    auto validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    auto extract = Kavel({"extract", "--output", m_ws / "out", "@0"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        EXPECT_TRUE(ReadFile(m_ws / ("out/" + std::string(name))) == ReadFile(m_ws / name)) << name;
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
            char name[12];  // room for any int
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
    void Put(const std::string& object, const std::string& bytes) const {
        Shell("chmod u+w " + Quote(object));
        WriteFile(m_ws / object, bytes);
    }
    // A container whose records each declare an 8 MiB piece holding a frame of zeros.
    static std::string ZeroPieceContainer(int records) {
        constexpr std::uint32_t kPiece = 8 * 1024 * 1024;
        const std::string zeros(kPiece, '\0');
        std::string frame(ZSTD_compressBound(kPiece), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 19));
        auto u32 = [](std::uint32_t v) {
            return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 24)};
        };
        std::string container = "KTREECH1\x01" + u32(kPiece);
        const std::string record = u32(kPiece) + u32(static_cast<std::uint32_t>(frame.size())) + frame;
        for (int i = 0; i < records; ++i) container += record;
        return container;
    }
    std::size_t SnapshotFolders() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_ws / ".kavel/snapshots/main")) {
            count += entry.is_directory() ? 1 : 0;
        }
        return count;
    }
    // The run with SIGTERM once ready holds; checks that it ended within three seconds of the signal,
    // cancelled or (when it ended before the signal could act) with ownOutcome.
    void ExpectSigtermEndsIt(const std::vector<std::string>& args, int ownOutcome,
                             const std::function<bool(const std::string& err)>& ready) const {
        RunOptions options = Opts();
        options.terminateWhen = [&](const std::string& err, int) { return ready(err); };
        const auto run = RunKavel(args, options);
        EXPECT_TRUE(run.exitCode == 130 || run.exitCode == ownOutcome) << run.exitCode << run.err;
        if (run.secondsAfterSignal) {
            EXPECT_LT(*run.secondsAfterSignal, 3.0) << run.err;
        }
    }
};

// One bit flipped in the tree object of the newest snapshot: save, save --full and autosave each
// write that tree again, find the object damaged and replace it, so the newest snapshot verifies.
TEST_F(DamagedTreeObjectTest, ASaveOverATreeObjectWithOneBitFlippedLeavesASnapshotThatVerifies) {
    AddFiles(0, kFiles);
    SaveOk();
    const std::string object = ObjectOfBig(kFiles);
    const std::string good = ReadFile(m_ws / object);
    const std::vector<std::vector<std::string>> commands = {{"save"}, {"save", "--full"}, {"autosave"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.back());
        std::string flipped = good;
        flipped[good.size() / 2] ^= 0x08;
        Put(object, flipped);
        ASSERT_EQ(Kavel({"verify", "@0"}).exitCode, 6);  // the damage shows
        const auto run = Kavel(command);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(ReadFile(m_ws / object) == good);
        for (const char* check : {"verify", "validate"}) {
            const auto checked = Kavel({check, "@0"});
            EXPECT_EQ(checked.exitCode, 0) << check << checked.out << checked.err;
        }
    }
}

// Damaged objects that declare far more than their tree holds: containers of 8 MiB pieces of zeros
// declaring 800 MiB and 24 GiB, and a sparse plain object of 600 MiB. Fuse and diff, which load the
// tree whole, fail in seconds; a save puts the object right. Each stays within the memory bound, and
// SIGTERM ends fuse and save at once.
TEST_F(DamagedTreeObjectTest, ObjectsDeclaringFarMoreThanTheirTreeHoldsCostBoundedMemory) {
    AddFiles(0, kFiles);
    SaveOk();
    AddFiles(kFiles, kFiles + 1);
    SaveOk();
    const std::string object = ObjectOfBig(kFiles + 1);
    const std::string hash = Sql("SELECT tree_hash FROM trees WHERE entry_count = " + std::to_string(kFiles + 1) + ";");
    const std::string good = ReadFile(m_ws / object);
    const std::string left = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 1;");
    const std::string right = Sql("SELECT snapshot_id FROM snapshots WHERE seq = 2;");

    // The runs on the undamaged object.
    const auto fuse = Kavel({"fuse", left, right});
    ASSERT_EQ(fuse.exitCode, 0) << fuse.err;
    const auto diff = Kavel({"diff", right, "."});
    ASSERT_EQ(diff.exitCode, 0) << diff.err;
    const auto save = Save();
    ASSERT_EQ(save.exitCode, 0) << save.err;

    struct Variant {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Variant> variants = {
        {"800 MiB declared", [&] { Put(object, ZeroPieceContainer(100)); }},
        {"24 GiB declared", [&] { Put(object, ZeroPieceContainer(3072)); }},
        {"600 MiB sparse plain object", [&] { Shell("rm -f " + Quote(object) + " && truncate -s 600M " + Quote(object)); }},
    };
    const std::string corrupt = "Error: Tree object file is corrupt: '" + m_ws.Path();
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        variant.damage();
        const std::string snapshots = Sql("SELECT count(*) FROM snapshots;");
        const auto damagedFuse = Kavel({"fuse", left, right});
        EXPECT_EQ(damagedFuse.exitCode, 1) << damagedFuse.err;
        EXPECT_NE(damagedFuse.err.find(corrupt), std::string::npos) << damagedFuse.err;
        ExpectPromptAndBounded(damagedFuse, fuse, "fuse");
        const std::size_t folders = SnapshotFolders();
        ExpectSigtermEndsIt({"fuse", left, right}, 1, [&](const std::string&) { return SnapshotFolders() > folders; });
        EXPECT_EQ(Sql("SELECT count(*) FROM snapshots;"), snapshots);
        EXPECT_EQ(SnapshotFolders(), folders);

        // Diff names the damaged tree (as a corrupt object file, or as a tree it cannot decode).
        const auto damagedDiff = Kavel({"diff", right, "."});
        EXPECT_EQ(damagedDiff.exitCode, 1) << damagedDiff.err;
        EXPECT_NE(damagedDiff.err.find(hash), std::string::npos) << damagedDiff.err;
        ExpectPromptAndBounded(damagedDiff, diff, "diff");

        ExpectSigtermEndsIt({"save"}, 0, [](const std::string& err) { return !err.empty(); });
        variant.damage();
        const auto damagedSave = Save();
        EXPECT_EQ(damagedSave.exitCode, 0) << damagedSave.err;
        ExpectPromptAndBounded(damagedSave, save, "save");
        EXPECT_TRUE(ReadFile(m_ws / object) == good);
        const auto verify = Kavel({"verify", "@0"});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    }
}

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
