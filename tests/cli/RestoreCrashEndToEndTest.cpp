// End-to-end tests of what a restore leaves behind when it is killed, when chunk files are damaged
// and when it fails under full CPU load: the working folder must always come back exactly as it was,
// and files that already hold the snapshot's content are never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class RestoreCrashEndToEndTest : public WorkspaceFixture {
protected:
    // Every path of the working folder but .kavel with its kind, link target, size and content hash
    // (a folder's own size depends on the names it once held, so it is left out).
    std::string Listing(const std::string& folder = {}) const {
        return In(folder,
                  "find . -path ./.kavel -prune -o -mindepth 1 ! -type d -printf '%y %s %p %l\\n' -o "
                  "-type d -printf '%y %p\\n' | sort && "
                  "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum | sha256sum");
    }
    std::string TmpRunFolders(const std::string& folder = {}) const {
        return In(folder, "find .kavel/tmp -mindepth 1 -path '*restore*' | sort");
    }
    // A shell command run in folder (the workspace when empty); its output.
    std::string In(const std::string& folder, const std::string& command) const {
        if (folder.empty()) return Shell(command);
        const auto r = RunShell(command, folder);
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
        return TrimNewline(r.out);
    }
    std::string Kv() const { return Quote(KavelBinary()); }
    // A restore of selector that gets signal (through the test shim) as soon as it has made its first
    // file whose path holds at: while it is writing the files, however fast the machine.
    RunResult SignalledRestore(const std::string& selector, int signal, const std::string& at) const {
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SIGNAL_AT_CREATE"] = at;
        options.env["KAVEL_TEST_SIGNAL"] = std::to_string(signal);
        return RunKavel({"restore", "--parallel", "1", selector}, options);
    }
};

// A tree of kFiles small files in 20 folders, d0 to d19; a restore writes them folder by folder in
// the order of their names (d0, d1, d10 ... d19, d2 ... d9).
constexpr int kFiles = 2000;

std::string MakeTree(const std::string& word) {
    return "rm -rf d*; for d in $(seq 0 19); do mkdir d$d; done; for i in $(seq 0 " + std::to_string(kFiles - 1) +
           "); do echo \"" + word + " $i\" > d$((i % 20))/f$i; done";
}

// Early, in the middle and among the last files: the first file a restore makes in d1, d3 or d9.
const std::vector<std::string> kSignalPoints = {"/d1/", "/d3/", "/d9/"};

TEST_F(RestoreCrashEndToEndTest, KilledRestoreIsRolledBackByTheNextCommand) {
    // The newer snapshot changed every file, so the restore of the older one stashes and writes each.
    Shell(MakeTree("one") + "; : > d0/empty");
    SaveOk();
    Shell(MakeTree("two") + "; : > d0/empty; rm d1/f1; echo new > d2/extra");
    SaveOk();
    const std::string before = Listing();

    for (const std::string& at : kSignalPoints) {
        SCOPED_TRACE(at);
        const RunResult killed = SignalledRestore("@1", SIGKILL, at);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
        EXPECT_NE(TmpRunFolders(), "");
        auto history = Kavel({"history"});
        EXPECT_EQ(history.exitCode, 0) << history.err;
        EXPECT_NE(history.err.find("Rolled back an unfinished restore: "), std::string::npos) << history.err;
        EXPECT_EQ(TmpRunFolders(), "");
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(Shell("find . -path ./.kavel -prune -o -type f -empty -print"), "./d0/empty");

        // Nothing is left to roll back.
        auto again = Kavel({"history"});
        EXPECT_EQ(again.err.find("Rolled back"), std::string::npos) << again.err;
    }
}

// A killed restore's journal holds the workspace's paths as they were: a copy of the workspace (the
// original still in place) and the workspace moved elsewhere each roll back in place, and touch
// nothing at the recorded paths.
TEST_F(RestoreCrashEndToEndTest, KilledRestoreRollsBackInACopiedOrMovedWorkspace) {
    Shell(MakeTree("one"));
    SaveOk();
    Shell(MakeTree("two") + "; echo new > d2/extra");
    const std::string before = Listing();

    const RunResult killedRun = SignalledRestore("@0", SIGKILL, "/d3/");
    ASSERT_EQ(killedRun.signal, SIGKILL) << killedRun.err;
    const bool killed = TmpRunFolders() != "";
    ASSERT_TRUE(killed);
    const std::string halfRestored = Listing();
    ASSERT_NE(halfRestored, before);

    TempDir elsewhere;
    const std::string copy = elsewhere / "copy";
    const std::string moved = elsewhere / "moved";
    Shell("cp -a . " + Quote(copy));
    RunOptions inCopy = Opts();
    inCopy.cwd = copy;
    auto r = RunKavel({"history"}, inCopy);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Rolled back an unfinished restore: "), std::string::npos) << r.err;
    EXPECT_EQ(Listing(copy), before);
    EXPECT_EQ(TmpRunFolders(copy), "");
    EXPECT_EQ(Listing(), halfRestored);  // the original, at the recorded paths, is left alone

    ASSERT_EQ(RunShell("mv " + Quote(m_ws.Path()) + " " + Quote(moved)).exitCode, 0);
    RunOptions inMoved = Opts();
    inMoved.cwd = moved;
    r = RunKavel({"save", "-m", "after the move"}, inMoved);
    ASSERT_EQ(RunShell("mv " + Quote(moved) + " " + Quote(m_ws.Path())).exitCode, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Rolled back an unfinished restore: "), std::string::npos) << r.err;
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(TmpRunFolders(), "");
}

// SIGTERM (what a supervisor, or the desktop program after an unanswered cancel, sends) is a cancel
// like Ctrl+C: the restore rolls back at once, exits 130 and leaves nothing for the next command.
TEST_F(RestoreCrashEndToEndTest, SigtermAndSigintMidRestoreCancelAndRollBack) {
    // One snapshot; the working folder then changes every file, so the restore of the snapshot
    // stashes and writes each.
    const std::string change = MakeTree("two") + "; echo new > d2/extra";
    Shell(MakeTree("one"));
    SaveOk();
    Shell(change);
    const std::string before = Listing();

    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const RunResult run = SignalledRestore("@0", signal, "/d3/");
        EXPECT_EQ(run.exitCode, 130) << run.err;
        EXPECT_NE(run.err.find("Canceled."), std::string::npos) << run.err;
        EXPECT_EQ(Listing(), before);
        EXPECT_EQ(TmpRunFolders(), "");
        auto next = Kavel({"history"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(next.err.find("Rolled back"), std::string::npos) << next.err;
    }
}

TEST_F(RestoreCrashEndToEndTest, UnchangedFilesAreLeftInPlace) {
    Shell("mkdir d && for i in $(seq 1 50); do echo \"v $i\" > d/f$i; done");
    SaveOk();
    Shell("echo changed > d/f7 && rm d/f9");
    const std::string inodes = Shell("stat -c '%i %n' d/f1 d/f2 d/f50");
    auto r = Kavel({"restore", "@0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Shell("stat -c '%i %n' d/f1 d/f2 d/f50"), inodes);
    EXPECT_EQ(ReadFile(m_ws / "d/f7"), "v 7\n");
    EXPECT_EQ(ReadFile(m_ws / "d/f9"), "v 9\n");
    EXPECT_NE(r.err.find("Restoring (logical)...  completed 50/50  "), std::string::npos) << r.err;
}

TEST_F(RestoreCrashEndToEndTest, DamagedChunkFilesFailExtractAndRestoreWithNothingChanged) {
    WriteFile(m_ws / "a/doc.bin", RandomBytes(150000, 5));
    WriteFile(m_ws / "b.txt", "small file");
    SaveOk();
    WriteFile(m_ws / "a/doc.bin", "edited");
    WriteFile(m_ws / "b.txt", "edited too");
    WriteFile(m_ws / "extra", "mine");
    const std::string before = Listing();

    const std::string chunkId = Sql(
        "SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) WHERE bytes = 150000 ORDER BY ord "
        "LIMIT 1;");
    const std::string chunk = Shell("find .kavel/store/cas -name " + Quote(chunkId + ".zst"));
    ASSERT_FALSE(chunk.empty());
    TempDir keep;
    const std::string good = keep / "good.zst";
    Shell("cp " + Quote(chunk) + " " + Quote(good));
    struct Damage {
        std::string name;
        std::string command;
    };
    const std::vector<Damage> damages = {
        // A valid frame of other bytes under the same name.
        {"recompressed", "zstd -q -c -f < " + Quote(m_ws / "b.txt") + " > x.zst && mv x.zst " + Quote(chunk)},
        // One byte flipped inside the compressed data.
        {"flipped", "size=$(stat -c %s " + Quote(chunk) + "); off=$((size / 2)); "
                    "b=$(od -An -tu1 -j$off -N1 " + Quote(chunk) + " | tr -d ' '); "
                    "printf \"$(printf '\\\\%03o' $(( (b ^ 1) & 255 )))\" | "
                    "dd of=" + Quote(chunk) + " bs=1 seek=$off conv=notrunc status=none"},
    };
    for (const auto& damage : damages) {
        Shell("cp " + Quote(good) + " " + Quote(chunk));
        Shell(damage.command);

        TempDir outside;
        const std::string out = outside / "out";
        auto extract = Kavel({"extract", "--output", out, "@0"});
        EXPECT_EQ(extract.exitCode, 1) << damage.name << extract.err;
        EXPECT_NE(extract.err.find("Error: Chunk file is corrupt: '" + m_ws.Path()), std::string::npos)
            << damage.name << extract.err;
        EXPECT_NE(extract.err.find(chunkId), std::string::npos) << damage.name << extract.err;
        EXPECT_FALSE(Exists(out)) << damage.name;

        auto restore = Kavel({"restore", "@0"});
        EXPECT_EQ(restore.exitCode, 1) << damage.name << restore.err;
        EXPECT_NE(restore.err.find("Error: Chunk file is corrupt: '"), std::string::npos) << damage.name << restore.err;
        EXPECT_EQ(restore.err.find("completed"), std::string::npos) << damage.name << restore.err;
        EXPECT_EQ(Listing(), before) << damage.name;
        EXPECT_EQ(TmpRunFolders(), "") << damage.name;
    }
}

// Under a busy loop per core, a restore that fails on a missing chunk file must still undo all of
// its work, every time: the rollback starts only once every worker has stopped, and it undoes each
// item only as far as its record and the stash show the run got.
TEST_F(RestoreCrashEndToEndTest, FailingRestoreUnderFullCpuLoadNeverChangesAFile) {
    Shell("mkdir -p d e && for i in $(seq 1 400); do echo \"v1 $i\" > d/f$i; done; "
          "head -c 300000 /dev/urandom > e/big.bin");
    SaveOk();
    Shell("for i in $(seq 1 400); do echo \"v2 $i\" > d/f$i; done; echo other > e/big.bin");
    const std::string before = Listing();
    const std::string bigChunk = Sql(
        "SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) WHERE bytes = 300000 LIMIT 1;");
    Shell("find .kavel/store/cas -name " + Quote(bigChunk + ".zst") + " -delete");

    // One busy loop per core, each ended by its own process id.
    TempDir load;
    const std::string pids = Quote(load / "pids");
    struct StopLoad {
        std::string pids;
        ~StopLoad() { RunShell("kill $(cat " + pids + ") 2>/dev/null; true"); }
    } stop{pids};
    Shell("for i in $(seq 1 $(nproc)); do nice -n 19 sh -c 'while :; do :; done' >/dev/null 2>&1 </dev/null & "
          "echo $! >> " + pids + "; done");
    int changed = 0;
    for (int run = 0; run < 12; ++run) {
        auto r = Kavel({"restore", "--parallel", "4", "@0"});
        EXPECT_NE(r.exitCode, 0) << r.err;
        if (Listing() != before || TmpRunFolders() != "") ++changed;
    }
    EXPECT_EQ(changed, 0);
}

} // namespace
} // namespace kavel::test
