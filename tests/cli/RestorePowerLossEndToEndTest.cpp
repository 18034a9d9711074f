// End-to-end tests of the order in which a restore, and the rollback of one, make their changes
// durable, read from the test shim's log of every flush and rename: what a power loss may undo is
// only what no flush has made durable, so this order decides what a power loss can leave.
//   - each journal record is flushed before the move it describes;
//   - each restored file's bytes are flushed (by the worker that wrote it) before it gets its name;
//   - every folder whose entries the run changed is flushed before the journal is marked finished,
//     and that mark before the stash goes; the run's own folders (journal, stash) before the
//     working folder's;
//   - a rollback (the run's own, or the next command's after a kill) flushes every folder it put
//     items back into before it marks the journal finished and removes the stash.
// Each run is killed (-9) as it starts to remove the stash, so the log ends where the stash's
// removal begins. Then real power cuts on an ext4 image (tests/support/Ext4Image.h): after a
// restore's exit 0, and in the middle of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Ext4Image.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The snapshot's tree: files in folders, a folder and a link.
constexpr const char* kMakeTree =
    "mkdir -p a/b c x keep && for i in 1 2 3; do echo one $i > a/f$i.txt; done && echo g > a/b/g1.txt && "
    "echo t > c/t.txt && echo in > x/in.txt && echo same > keep/same.txt && ln -s a/f1.txt link";
// The changes a restore of it undoes: files changed (stashed, then written), one removed (written
// anew), a folder removed (made again), a file where a folder was (stashed, the folder made) and a
// link removed.
constexpr const char* kChange =
    "for i in 1 2 3; do echo two $i > a/f$i.txt; done && rm a/b/g1.txt && rm -r c x link && echo file > x";
// Every path of the working folder but .kavel with its kind, link target, size and content hash.
constexpr const char* kListing =
    "find . -path ./.kavel -prune -o -mindepth 1 ! -type d -printf '%y %s %p %l\\n' -o -type d -printf '%y %p\\n' | "
    "sort && find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum | sha256sum";

class RestorePowerLossEndToEndTest : public WorkspaceFixture {
protected:
    std::string Listing() const { return Shell(kListing); }

    void MakeSnapshotAndChange() {
        Shell(kMakeTree);
        SaveOk();
        m_snapshot = Listing();
        Change();
    }
    void Change() const { Shell(kChange); }

    // A run of kavel with args under the shim, logging to a fresh log and killed as it starts to
    // remove the stash; extra: more settings of the shim. The log's lines, the workspace shown as
    // "WS".
    std::vector<std::string> LoggedRun(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extra = {}) {
        TempDir outside;
        const std::string log = outside / "sync.log";
        RunOptions options = Opts();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_SYNC_LOG"] = log;
        options.env["KAVEL_TEST_KILL_AT_UNLINK"] = m_ws / ".kavel/tmp/restore-stash";
        for (const auto& [name, value] : extra) options.env[name] = value;
        m_last = RunKavel(args, options);
        std::vector<std::string> lines = Lines(Exists(log) ? ReadFile(log) : std::string());
        for (auto& line : lines) {
            for (std::size_t at; (at = line.find(m_ws.Path())) != std::string::npos;) line.replace(at, m_ws.Path().size(), "WS");
        }
        return lines;
    }

    static std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
        return static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line) -
                                        lines.begin());
    }
    static bool IsJournalSync(const std::string& line) {
        return StartsWith(line, "fdatasync WS/.kavel/tmp/restore-moved/") && line.ends_with("/moved.sqlite-wal");
    }
    // Expects an "fsync <folder>" after the last rename into folder (at or after from) and before the
    // end of the log; returns its index.
    static std::size_t ExpectFolderFlushedAfterItsMoves(const std::vector<std::string>& lines,
                                                        const std::string& folder, std::size_t from = 0) {
        SCOPED_TRACE(folder);
        std::size_t lastMove = from;
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (StartsWith(lines[i], "rename ") && ParentOf(lines[i].substr(7)) == folder) lastMove = i;
        }
        std::size_t flushed = lines.size();
        for (std::size_t i = lastMove; i < lines.size(); ++i) {
            // SQLite flushes the folder of a database it makes with fdatasync.
            if (lines[i] == "fsync " + folder || lines[i] == "fdatasync " + folder) flushed = i;
        }
        EXPECT_LT(flushed, lines.size()) << "no flush of the folder after its last move";
        return flushed;
    }
    // Whether going back from line at, past the moves into the stash, the temporary files' flushes
    // and the renames of restored files, a flush of the journal comes first.
    static bool FollowsAJournalFlush(const std::vector<std::string>& lines, std::size_t at) {
        for (std::size_t i = at; i-- > 0;) {
            if (IsJournalSync(lines[i])) return true;
            const bool fileStep = StartsWith(lines[i], "rename WS/.kavel/tmp/restore-stash/") ||
                                  (StartsWith(lines[i], "fdatasync WS/") && lines[i].find("/.kavel-restore-") != std::string::npos) ||
                                  (StartsWith(lines[i], "rename WS/") && !StartsWith(lines[i], "rename WS/.kavel/"));
            if (!fileStep) return false;
        }
        return false;
    }
    // Expects the journal flushed (its finished mark) after index at.
    static void ExpectJournalFlushedAfter(const std::vector<std::string>& lines, std::size_t at) {
        EXPECT_NE(std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(at, lines.size())), lines.end(),
                               IsJournalSync),
                  lines.end())
            << "the journal is not flushed after line " << at;
    }

    // The folders of the working folder whose entries a restore of the snapshot over the change
    // makes or changes, as the log names them.
    static std::vector<std::string> WorkingFolders() { return {"WS", "WS/a", "WS/a/b", "WS/c", "WS/x"}; }
    static std::vector<std::string> RestoredFiles() {
        return {"WS/a/f1.txt", "WS/a/f2.txt", "WS/a/f3.txt", "WS/a/b/g1.txt", "WS/c/t.txt", "WS/x/in.txt"};
    }

    std::string m_snapshot;
    RunResult m_last;
};

TEST_F(RestorePowerLossEndToEndTest, RestoreFlushesRecordsFilesAndFoldersBeforeTheStashGoes) {
    MakeSnapshotAndChange();
    const auto lines = LoggedRun({"restore", "--parallel", "1", "@0"});
    ASSERT_EQ(m_last.signal, SIGKILL) << m_last.out << m_last.err;

    for (const std::string& file : RestoredFiles()) {
        SCOPED_TRACE(file);
        const std::size_t renamed = IndexOf(lines, "rename " + file);
        ASSERT_LT(renamed, lines.size());
        ASSERT_GE(renamed, 2u);
        // The worker flushed the file under its temporary name in the same folder just before.
        const std::string& flushed = lines[renamed - 1];
        EXPECT_TRUE(StartsWith(flushed, "fdatasync " + ParentOf(file) + "/.kavel-restore-") && flushed.ends_with(".tmp"))
            << flushed;
        // Before that, the file's record was flushed: going back from the flush, only the moves and
        // flushes of the files whose records that flush made durable with it (a worker prepares the
        // files it takes together) come between.
        EXPECT_TRUE(FollowsAJournalFlush(lines, renamed - 1)) << file;
    }
    // Every move into the stash (the file standing where a folder goes included) follows the flush
    // of its record in the same way.
    std::size_t stashMoves = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!StartsWith(lines[i], "rename WS/.kavel/tmp/restore-stash/")) continue;
        ++stashMoves;
        EXPECT_TRUE(FollowsAJournalFlush(lines, i)) << lines[i];
    }
    EXPECT_EQ(stashMoves, 4u);

    // The run's own folders, then the working folder's, then the finished mark; all before the stash
    // goes (the end of the log).
    std::size_t lastRunFolder = 0;
    for (const std::string& folder : Lines(Shell("find .kavel/tmp/restore-stash .kavel/tmp/restore-moved -type d"))) {
        lastRunFolder = std::max(lastRunFolder, ExpectFolderFlushedAfterItsMoves(lines, "WS/" + folder));
    }
    std::size_t lastWorking = 0;
    for (const std::string& folder : WorkingFolders()) {
        const std::size_t at = ExpectFolderFlushedAfterItsMoves(lines, folder);
        EXPECT_GT(at, lastRunFolder) << folder;
        lastWorking = std::max(lastWorking, at);
    }
    ExpectJournalFlushedAfter(lines, lastWorking);

    // The killed run had finished: the next command only cleans up, and the working folder is the
    // snapshot's.
    const auto next = Kavel({"history"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err.find("Rolled back"), std::string::npos) << next.err;
    EXPECT_EQ(Shell("find .kavel/tmp -path '*restore*'"), "");
    EXPECT_EQ(Listing(), m_snapshot);
}

// The rollback flushes every folder it put items back into before it marks the journal finished and
// removes the stash, whether the failing run rolls itself back or the next command rolls back a
// killed one.
TEST_F(RestorePowerLossEndToEndTest, RollbackFlushesThePutBackItemsBeforeTheStashGoes) {
    MakeSnapshotAndChange();
    const std::string changed = Listing();
    // A clean run's renames, so that a run can fail at its last one.
    const auto clean = LoggedRun({"restore", "--parallel", "1", "@0"});
    ASSERT_EQ(m_last.signal, SIGKILL) << m_last.err;
    ASSERT_EQ(Kavel({"history"}).exitCode, 0);
    const auto renames = std::count_if(clean.begin(), clean.end(), [](const auto& l) { return StartsWith(l, "rename "); });

    struct Case {
        const char* name;
        bool killed;  // killed mid-run (rolled back by the next command), else failing (rolls itself back)
    };
    for (const Case& c : {Case{"the run's own rollback", false}, Case{"the next command's rollback", true}}) {
        SCOPED_TRACE(c.name);
        Shell(std::string("rm -rf a c x link keep && ") + kMakeTree);
        Change();
        ASSERT_EQ(Listing(), changed);
        std::vector<std::string> lines;
        if (!c.killed) {
            lines = LoggedRun({"restore", "--parallel", "1", "@0"}, {{"KAVEL_TEST_FAULT", "rename:" + std::to_string(renames)}});
        } else {
            RunOptions options = Opts();
            options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
            options.env["KAVEL_TEST_KILL_AT_RENAME"] = m_ws / "a/f3.txt";
            const auto killed = RunKavel({"restore", "--parallel", "1", "@0"}, options);
            ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
            lines = LoggedRun({"history"});
        }
        ASSERT_EQ(m_last.signal, SIGKILL) << m_last.out << m_last.err;
        std::size_t firstPutBack = 0;
        if (!c.killed) {
            // The run's own renames come first: its rollback starts after the failed one.
            for (std::size_t i = 0, seen = 0; i < lines.size(); ++i) {
                if (StartsWith(lines[i], "rename ") && ++seen == static_cast<std::size_t>(renames) - 1) firstPutBack = i + 1;
            }
        }
        // Items went back (renames into the working folder), each folder flushed after them, then
        // the journal.
        std::size_t putBack = 0;
        std::set<std::string> folders;
        for (std::size_t i = firstPutBack; i < lines.size(); ++i) {
            if (StartsWith(lines[i], "rename WS/") && !StartsWith(lines[i], "rename WS/.kavel/")) {
                ++putBack;
                folders.insert(ParentOf(lines[i].substr(7)));
            }
        }
        EXPECT_EQ(putBack, 4u);
        std::size_t last = 0;
        for (const auto& folder : folders) {
            last = std::max(last, ExpectFolderFlushedAfterItsMoves(lines, folder, firstPutBack));
        }
        ExpectJournalFlushedAfter(lines, last);

        // Finished: the next command only cleans up; the working folder is as it was.
        const auto next = Kavel({"history"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(next.err.find("Rolled back"), std::string::npos) << next.err;
        EXPECT_EQ(Shell("find .kavel/tmp -path '*restore*'"), "");
        EXPECT_EQ(Listing(), changed);
    }
}

// A workspace on an ext4 image, whose power can be cut.
class RestorePowerCutEndToEndTest : public Ext4ImageTest {
protected:
    void SetUp() override {
        Ext4ImageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_ws = *m_image / "ws";
        In("mkdir -p ws");
        ASSERT_EQ(Kavel({"init"}).exitCode, 0);
        In("rm -f ws/kavelignore.json");
        In(std::string("cd ws && ") + kMakeTree);
        const auto save = Kavel({"save"});
        ASSERT_EQ(save.exitCode, 0) << save.err;
        m_snapshot = In(std::string("cd ws && ") + kListing);
    }

    // A shell command in the image's root; its output.
    std::string In(const std::string& command) const {
        const auto r = RunShell(command, m_image->Path());
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
        return TrimNewline(r.out);
    }
    RunResult Kavel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
        RunOptions options;
        options.cwd = m_ws;
        options.env = env;
        return RunKavel(args, options);
    }
    // The working folder changed, and everything on the disk: what a cut may undo is the restore's.
    std::string ChangeAndFlush() const {
        In(std::string("cd ws && ") + kChange + " && sync -f .");
        return In(std::string("cd ws && ") + kListing);
    }
    bool CutAndRemount() {
        if (!m_image->Cut()) return false;
        return m_image->Remount();
    }

    std::string m_ws;
    std::string m_snapshot;
};

// The power goes right after a restore's exit 0: every restored file comes back whole (not empty,
// as a move onto a free name without a flush leaves it on ext4), the working folder is the
// snapshot's, and the next command finds nothing to roll back.
TEST_F(RestorePowerCutEndToEndTest, ACutAfterARestoreExitedKeepsEveryRestoredFile) {
    ChangeAndFlush();
    const auto restore = Kavel({"restore", "@0"});
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    ASSERT_TRUE(CutAndRemount()) << m_image->Failure();
    EXPECT_EQ(In("cd ws && find . -path ./.kavel -prune -o -type f -empty -print"), "");
    EXPECT_EQ(In(std::string("cd ws && ") + kListing), m_snapshot);
    const auto next = Kavel({"history"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err.find("Rolled back"), std::string::npos) << next.err;
    EXPECT_EQ(In(std::string("cd ws && ") + kListing), m_snapshot);
}

// The power goes in the middle of a restore, at several of its moves and flushes: the journal left
// is whole, and the next command rolls the run back (or finds it finished: then the working folder
// is the snapshot's); the working folder is never half restored, and no journal is called damaged.
TEST_F(RestorePowerCutEndToEndTest, ACutMidRestoreLeavesAJournalTheNextCommandRollsBack) {
    for (const std::string cut : {"rename:1", "rename:2", "rename:4", "rename:7", "rename:9", "fsync:3", "fsync:8",
                                  "fsync:12", "fsync:16"}) {
        SCOPED_TRACE(cut);
        const std::string changed = ChangeAndFlush();
        const auto restore = Kavel({"restore", "--parallel", "1", "@0"}, CutAtEnvironment(m_image->Path(), cut));
        ASSERT_TRUE(restore.signal.has_value()) << "exit " << restore.exitCode << ": " << restore.err;
        ASSERT_TRUE(m_image->Remount()) << m_image->Failure();

        const auto next = Kavel({"history"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(next.err.find("damaged"), std::string::npos) << next.err;
        const std::string after = In(std::string("cd ws && ") + kListing);
        EXPECT_TRUE(after == changed || after == m_snapshot) << after;
        EXPECT_EQ(In("cd ws && find . -path ./.kavel -prune -o -name '.kavel-restore-*' -print"), "");
        EXPECT_EQ(In("cd ws && find .kavel/tmp -path '*restore*'"), "");
        // Back to the snapshot for the next cut.
        const auto again = Kavel({"restore", "@0"});
        ASSERT_EQ(again.exitCode, 0) << again.err;
    }
}

} // namespace
} // namespace kavel::test
