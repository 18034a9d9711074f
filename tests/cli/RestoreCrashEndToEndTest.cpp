// End-to-end tests of what a restore leaves behind when it is killed, when chunk files are damaged
// and when it fails under full CPU load: the working folder must always come back exactly as it was,
// and files that already hold the snapshot's content are never touched.
#include <gtest/gtest.h>

#include <algorithm>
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
};

// A tree of kFiles small files in 20 folders; the restore writes them one at a time, and its progress
// line comes at most every 200 ms, so even on a fast machine several lines fall inside the restore.
constexpr int kFiles = 2000;

std::string MakeTree(const std::string& word) {
    return "rm -rf d*; for d in $(seq 0 19); do mkdir d$d; done; for i in $(seq 0 " + std::to_string(kFiles - 1) +
           "); do echo \"" + word + " $i\" > d$((i % 20))/f$i; done";
}

// Starts a restore of `selector` and sends it `signal` as soon as a progress line shows at least
// `from` and fewer than `to` files written. The progress comes through a pipe read line by line, so
// the signal follows that line at once, while the restore is usually still writing files. Says
// "signalled <exit code>", or "ended" when the restore completed (exit code 0) all the same: on a busy
// machine the signal can come only after its last file, or after it ended. Every progress line is
// kept in progressLog. The restore gets SIGINT as a terminal's shell gives it (a background job of
// this shell, which has no job control, would ignore it).
std::string SignalScript(const std::string& kavel, const std::string& dataHome, const std::string& progressLog,
                         int from, int to, const std::string& signal, const std::string& selector) {
    const std::string fifo = progressLog + ".pipe";
    return "export XDG_DATA_HOME=" + dataHome + "; rm -f " + fifo + "; mkfifo " + fifo + "; : > " + progressLog +
           "; env --default-signal=INT " + kavel + " restore --parallel 1 " + selector + " >/dev/null 2>" + fifo +
           " </dev/null & pid=$!; sent=''; "
           "while IFS= read -r line; do "
           "  printf '%s\\n' \"$line\" >> " + progressLog + "; "
           "  case $line in 'Restoring (logical)...  '[0-9]*) "
           "    d=${line#'Restoring (logical)...  '}; d=${d%%/*}; "
           "    if [ -z \"$sent\" ] && [ \"$d\" -ge " + std::to_string(from) + " ] && [ \"$d\" -lt " +
           std::to_string(to) + " ]; then kill -" + signal + " $pid; sent=1; fi;; "
           "  esac; "
           "done < " + fifo + "; wait $pid; code=$?; rm -f " + fifo +
           "; [ -n \"$sent\" ] && [ $code -ne 0 ] && echo \"signalled $code\" || echo ended";
}

TEST_F(RestoreCrashEndToEndTest, KilledRestoreIsRolledBackByTheNextCommand) {
    // The newer snapshot changed every file, so the restore of the older one stashes and writes each.
    Shell(MakeTree("one") + "; : > d0/empty");
    SaveOk();
    Shell(MakeTree("two") + "; : > d0/empty; rm d1/f1; echo new > d2/extra");
    SaveOk();
    const std::string before = Listing();

    // Early, in the middle, and among the last files. A kill that came too late (the restore had
    // ended, or had already finished its files and was only cleaning up, which the next command
    // completes without a rollback) is tried again a little earlier.
    TempDir logs;
    for (int from : {1, kFiles / 2, kFiles * 9 / 10}) {
        bool rolledBack = false;
        for (int attempt = 0; attempt < 4 && !rolledBack; ++attempt) {
            const int start = std::max(1, from - attempt * (from / 4));
            const std::string outcome =
                Shell(SignalScript(Kv(), Quote(logs / "data"), Quote(logs / "progress"), start, kFiles, "KILL", "@1"));
            if (outcome == "signalled 137") {
                EXPECT_NE(TmpRunFolders(), "") << from;
                auto history = Kavel({"history"});
                EXPECT_EQ(history.exitCode, 0) << history.err;
                rolledBack = history.err.find("Rolled back an unfinished restore: ") != std::string::npos;
                EXPECT_EQ(TmpRunFolders(), "") << from;
                if (rolledBack) break;
            } else {
                ASSERT_EQ(outcome, "ended") << from;
            }
            // The restore completed: put the newer snapshot back for the next attempt.
            auto back = Kavel({"restore", "@0"});
            ASSERT_EQ(back.exitCode, 0) << back.err;
            Shell("rm -f d1/f1");
            ASSERT_EQ(Listing(), before);
        }
        ASSERT_TRUE(rolledBack) << from;
        EXPECT_EQ(Listing(), before) << from;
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

    TempDir logs;
    bool killed = false;
    for (int start = kFiles / 2; start >= 1 && !killed; start /= 4) {
        const std::string outcome =
            Shell(SignalScript(Kv(), Quote(logs / "data"), Quote(logs / "progress"), start, kFiles, "KILL", "@0"));
        killed = outcome == "signalled 137" && TmpRunFolders() != "";
        if (!killed) {
            // Too late: the restore had ended, or only its clean-up was left.
            Kavel({"history"});
            Shell(MakeTree("two") + "; echo new > d2/extra");
            ASSERT_EQ(Listing(), before);
        }
    }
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

    TempDir logs;
    for (const std::string signal : {"TERM", "INT"}) {
        bool cancelled = false;
        // A signal that came too late (the restore had ended) is tried again earlier.
        for (int start = kFiles / 2; start >= 1 && !cancelled; start /= 4) {
            const std::string outcome =
                Shell(SignalScript(Kv(), Quote(logs / "data"), Quote(logs / "progress"), start, kFiles, signal, "@0"));
            if (outcome == "ended") {
                Shell(change);
                ASSERT_EQ(Listing(), before);
                continue;
            }
            ASSERT_EQ(outcome, "signalled 130") << signal;
            cancelled = true;
            EXPECT_NE(ReadFile(logs / "progress").find("Canceled."), std::string::npos) << signal;
            EXPECT_EQ(Listing(), before) << signal;
            EXPECT_EQ(TmpRunFolders(), "") << signal;
            auto next = Kavel({"history"});
            EXPECT_EQ(next.exitCode, 0) << next.err;
            EXPECT_EQ(next.err.find("Rolled back"), std::string::npos) << signal << next.err;
        }
        EXPECT_TRUE(cancelled) << signal;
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
