// End-to-end tests of restore journals that no restore of the workspace wrote (from a copied disk,
// an archive, a shared folder, or damaged on disk): the next command must change nothing they name,
// outside the workspace or under .kavel; it says so in one line, and only a command that reads goes
// on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// The run id names both the journal folder and the stash folder of the run the tests pretend was
// interrupted, and its last 16 characters go into temporary file names.
constexpr const char* kRunId = "20261219T124456647Z_01a28e55-7bc7-7a0e-87ae-4238a88fe273";
// Differs from kRunId only in its last twelve digits, so it names a sibling stash folder that the
// journal of kRunId has no claim to.
constexpr const char* kOtherRunId = "20261219T124456647Z_01a28e55-7bc7-7a0e-87ae-000000000000";

// One row of the journal's moved table. An empty stash means that nothing was set aside for the
// target, and an empty temp that no temporary file is recorded.
struct Row {
    std::string target;
    std::string stash;
    bool isDir = false;
    std::string temp;
};

// A text as an SQL literal of its exact bytes.
std::string Literal(const std::string& text) {
    // Hex digits carry any byte through the shell and SQL unchanged, quotes and the invalid UTF-8
    // byte of the \xff root included. For example, "a.txt" becomes CAST(X'612E747874' AS TEXT).
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    // The bytes must be read as unsigned: where char is signed, 0xFF would shift to a negative
    // number and index before the digits.
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The cast gives the value the type TEXT, since a bare X'' literal is a blob. An empty text
    // gives an empty string rather than NULL, so it still fits the NOT NULL columns.
    return "CAST(X'" + hex + "' AS TEXT)";
}

// Gives each test a workspace with one snapshot, a separate folder outside it with a file to
// watch, and helpers that build journal, stash and temporary paths for a run id. A test writes a
// journal by hand, runs the program and compares the files.
class RestoreJournalEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        // The saved file gives history a snapshot @0 to list and the restore commands a snapshot
        // to ask for. It is also the ordinary target that many of the journals name.
        WriteFile(m_ws / "a.txt", "a\n");
        SaveOk();
        WriteFile(m_outside / "victim.txt", "victim\n");
    }

    std::string JournalFolder(const std::string& runId = kRunId) const {
        // Journal and stash live in sibling trees under .kavel/tmp, tied together only by the same
        // run id as folder name.
        return m_ws / (".kavel/tmp/restore-moved/" + std::string(runId));
    }
    std::string JournalPath() const { return JournalFolder() + "/moved.sqlite"; }
    std::string StashFolder(const std::string& runId = kRunId) const {
        return m_ws / (".kavel/tmp/restore-stash/" + runId);
    }
    // A stashed item keeps its path relative to the workspace: a.txt is set aside as
    // restore-stash/<run id>/a.txt. The cases that expect "stash lies outside" break this pairing
    // of target and stash, or leave the run's own folder.
    std::string Stash(const std::string& relative, const std::string& runId = kRunId) const {
        return StashFolder(runId) + "/" + relative;
    }
    // The outside folder reached from the workspace through "..".
    std::string Up(const std::string& relative) const {
        // Relies on both temporary folders having the same parent. With a workspace /tmp/w and an
        // outside folder /tmp/o, Up("victim.txt") is /tmp/w/../o/victim.txt, which begins with the
        // workspace's path and yet leaves it.
        return m_ws / ("../" + m_outside.Path().substr(m_outside.Path().rfind('/') + 1) + "/" + relative);
    }
    // Builds the one form of temporary name these tests expect to be accepted: for kRunId it is
    // .kavel-restore-7ae-4238a88fe273-1.tmp, in the folder given. Names of other forms are used by
    // the cases that expect the "temporary file" problem.
    std::string Temp(const std::string& folder) const {
        const std::string id = kRunId;
        return folder + "/.kavel-restore-" + id.substr(id.size() - 16) + "-1.tmp";
    }

    // A journal of an unfinished run, as a restore creates it, holding rows.
    void WriteJournal(const std::string& root, const std::vector<Row>& rows) const {
        // The 0 written to run.finished marks the run as not completed, which is what makes the
        // next command look at the journal at all. Ids are handed out from 1 in the order of rows,
        // so a caller's order is the recorded order.
        std::string sql =
            "CREATE TABLE moved (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, stash TEXT NOT NULL, "
            "is_dir INTEGER NOT NULL, temp TEXT NOT NULL DEFAULT ''); "
            "CREATE TABLE run (root TEXT NOT NULL, finished INTEGER NOT NULL); "
            "INSERT INTO run VALUES(" + Literal(root) + ", 0); ";
        for (const Row& row : rows) {
            sql += "INSERT INTO moved(target, stash, is_dir, temp) VALUES(" + Literal(row.target) + ", " +
                   Literal(row.stash) + ", " + (row.isDir ? "1" : "0") + ", " + Literal(row.temp) + "); ";
        }
        // The tables are created without IF NOT EXISTS, so a journal left by an earlier case would
        // make this fail. That is why each loop removes the journal folder at its end.
        Shell("mkdir -p " + Quote(JournalFolder()) + " && sqlite3 " + Quote(JournalPath()) + " " + Quote(sql));
    }

    // Every entry of the workspace and of the outside folder: kind, path, link target, and each
    // file's bytes. The lock file and the companion files SQLite keeps beside a database it reads
    // are left out.
    std::string State() const {
        // The journal and the stash lie within these roots, so equal states also prove that
        // neither was altered or removed. Only companions of *.db files are skipped: one left
        // beside moved.sqlite would show up as a change.
        const std::string roots = Quote(m_ws.Path()) + " " + Quote(m_outside.Path());
        const std::string own = " ! -name .lock ! -name '*.db-shm' ! -name '*.db-wal'";
        return Shell("find " + roots + own + " -printf '%y %p %l\\n' | sort && find " + roots + own +
                     " -type f -print0 | sort -z | xargs -0 sha256sum");
    }

    // Stands for everything that does not belong to the workspace. Its victim.txt must keep its
    // bytes through each test.
    TempDir m_outside;
};

// Runs one reading command and two writing ones against each journal. The reader must succeed with
// a one-line warning, the writers must stop with the same text as an error, and no file may differ
// afterwards.
TEST_F(RestoreJournalEndToEndTest, HostileJournalsChangeNothingAndOnlyReadersGoOn) {
    const std::string ws = m_ws.Path();
    struct Case {
        std::string name;
        // Goes into the run table as the recorded workspace path, which the journal's other paths
        // are judged against.
        std::string root;
        std::vector<Row> rows;
        std::string setup;  // a shell command run in the workspace first
        // A piece of the reason expected in the message's parentheses. It pins down which check
        // turned the journal away, not merely that one did.
        std::string problem;
    };
    const std::string outside = m_outside.Path();
    // Another workspace's metadata inside the working folder: its own, never a restore's.
    constexpr const char* kOtherWorkspace = "mkdir -p sub/.kavel/store/manifests sub/.kavel/store/cas && "
                                            "echo other > sub/.kavel/store/manifests/manifest.db";
    // The cases spoil the temporary path, the target, the stash, the folders on the way and the
    // root in turn. A root of "/" is expected to fail on its stash, not on the root itself. The
    // mutated record swaps /zz/ for /../, both four bytes, so the lengths stored in the SQLite
    // file stay right and the row still reads.
    const std::vector<Case> cases = {
        {"temp outside through ..", ws, {{ws + "/a.txt", "", false, Up("victim.txt")}}, "", "temporary file"},
        {"temp outside, absolute", ws, {{ws + "/a.txt", "", false, outside + "/victim.txt"}}, "", "temporary file"},
        {"temp is the manifest", ws, {{ws + "/a.txt", "", false, ws + "/.kavel/store/manifests/manifest.db"}}, "",
         "temporary file"},
        {"temp of another name beside the target", ws, {{ws + "/a.txt", "", false, ws + "/b.txt"}}, "",
         "temporary file"},
        {"relative target", ws, {{"a.txt", "", false, Up("victim.txt")}}, "", "target lies outside"},
        {"target outside through ..", ws, {{Up("victim.txt"), "", false, ""}}, "", "target lies outside"},
        {"target outside, absolute, with a.txt as its stash", ws, {{outside + "/victim.txt", ws + "/a.txt", false, ""}},
         "", "target lies outside"},
        {"target outside with a stashed item", ws, {{outside + "/victim.txt", Stash("victim.txt"), false, ""}},
         "mkdir -p " + Quote(StashFolder()) + " && echo evil > " + Quote(Stash("victim.txt")), "target lies outside"},
        {"target is the manifest", ws, {{ws + "/.kavel/store/manifests/manifest.db", "", false, ""}}, "",
         "target lies in .kavel"},
        {".kavel as a folder's target", ws, {{ws + "/.kavel", "", true, ""}}, "", "target lies in .kavel"},
        {"target in the .kavel of another workspace inside the working folder", ws,
         {{ws + "/sub/.kavel/store/manifests/manifest.db", "", false, ""}}, kOtherWorkspace,
         "the .kavel of another workspace"},
        {"a stashed item's target in the .kavel of another workspace", ws,
         {{ws + "/sub/.kavel/store/cas/evil.zst", Stash("sub/.kavel/store/cas/evil.zst"), false, ""}},
         std::string(kOtherWorkspace) + " && mkdir -p " + Quote(Stash("sub/.kavel/store/cas")) + " && echo evil > " +
             Quote(Stash("sub/.kavel/store/cas/evil.zst")),
         "the .kavel of another workspace"},
        {"stash is .kavel", ws, {{ws + "/a.txt", ws + "/.kavel", true, ""}}, "", "stash lies outside"},
        {"stash is another run's", ws, {{ws + "/a.txt", Stash("a.txt", kOtherRunId), false, ""}},
         "mkdir -p " + Quote(StashFolder(kOtherRunId)) + " && echo other > " + Quote(Stash("a.txt", kOtherRunId)),
         "stash lies outside"},
        {"stash through ..", ws, {{ws + "/a.txt", Stash("../" + std::string(kOtherRunId) + "/a.txt"), false, ""}},
         "mkdir -p " + Quote(StashFolder(kOtherRunId)) + " && echo other > " + Quote(Stash("a.txt", kOtherRunId)),
         "stash lies outside"},
        {"stash of another path", ws, {{ws + "/a.txt", Stash("b.txt"), false, ""}},
         "mkdir -p " + Quote(StashFolder()) + " && echo b > " + Quote(Stash("b.txt")), "stash lies outside"},
        {"a link in the working folder on the way to a stashed item's target", ws,
         {{ws + "/link/victim.txt", Stash("link/victim.txt"), false, ""}},
         "ln -s " + Quote(outside) + " link && mkdir -p " + Quote(Stash("link")) + " && echo evil > " +
             Quote(Stash("link/victim.txt")),
         "a link or a file stands on the way"},
        {"the run's stash folder is a link outside", ws, {{ws + "/victim.txt", Stash("victim.txt"), false, ""}},
         "mkdir -p .kavel/tmp/restore-stash && ln -s " + Quote(outside) + " " + Quote(StashFolder()), "stash folder"},
        {"root \\xff", "\xff", {{ws + "/a.txt", "", false, Up("victim.txt")}}, "", "workspace root"},
        {"root of spaces", "   ", {{ws + "/a.txt", "", false, Up("victim.txt")}}, "", "workspace root"},
        {"empty root", "", {{"a.txt", "", false, Up("victim.txt")}}, "", "workspace root"},
        {"root with ..", ws + "/..", {{Up("victim.txt"), "", false, ""}}, "", "workspace root"},
        {"root /", "/", {{ws + "/a.txt", Stash("a.txt"), false, ""}},
         "mkdir -p " + Quote(StashFolder()) + " && echo stashed > " + Quote(Stash("a.txt")), "stash lies outside"},
        // A record SQLite still reads after bytes of it changed on disk: "zz" became "..".
        {"bytes mutated on disk", ws,
         {{ws + "/zz/" + outside.substr(outside.rfind('/') + 1) + "/victim.txt", "", false, ""}},
         "perl -pi -e 's{/zz/}{/../}g' " + Quote(JournalPath()), "target lies outside"},
        {"not a database, beside a stash", ws, {},
         "mkdir -p " + Quote(StashFolder()) + " && echo stashed > " + Quote(Stash("a.txt")) +
             " && head -c 3000 /dev/urandom > " + Quote(JournalPath()),
         "it cannot be read"},
    };
    for (const Case& c : cases) {
        // The journal comes before the setup because two setups work on the journal file itself:
        // one edits its bytes and one overwrites it with random data.
        WriteJournal(c.root, c.rows);
        if (!c.setup.empty()) Shell(c.setup);
        // Taken after the setup, so that only what the program does can make a difference.
        const std::string before = State();
        const std::string line = "The restore journal '" + JournalPath() + "' is damaged (";

        const auto history = Kavel({"history"});
        EXPECT_EQ(history.exitCode, 0) << c.name << "\n" << history.err;
        EXPECT_NE(history.out.find("@0"), std::string::npos) << c.name;
        // A result of 0 from rfind(line, 0) means that the output starts with the line, so nothing
        // may be printed before it.
        EXPECT_EQ(history.err.rfind(line, 0), 0u) << c.name << "\n" << history.err;
        EXPECT_NE(history.err.find(c.problem), std::string::npos) << c.name << "\n" << history.err;
        EXPECT_NE(history.err.find("); nothing was rolled back. Check the working folder and '" + StashFolder() +
                                   "', then remove '" + JournalFolder() + "'.\n"),
                  std::string::npos)
            << c.name << "\n" << history.err;
        // Exactly one newline: a second warning, or a message broken over two lines, would fail
        // here.
        EXPECT_EQ(std::count(history.err.begin(), history.err.end(), '\n'), 1) << c.name << "\n" << history.err;
        // Both writers run while the journal is still there, so this also shows that neither the
        // warning before nor the first refusal used it up.
        for (const std::vector<std::string>& writer : {std::vector<std::string>{"save"}, {"restore", "@0"}}) {
            const auto r = Kavel(writer);
            EXPECT_EQ(r.exitCode, 1) << c.name << ": " << writer[0] << "\n" << r.err;
            // The whole text is compared, which holds readers and writers to the same reason and
            // the same advice.
            EXPECT_EQ(r.err, "Error: " + history.err) << c.name << ": " << writer[0];
            EXPECT_EQ(r.out, "") << c.name << ": " << writer[0];
        }
        // One comparison covers all three commands, since nothing between them may change a file.
        EXPECT_EQ(State(), before) << c.name;
        EXPECT_EQ(ReadFile(m_outside / "victim.txt"), "victim\n") << c.name;
        EXPECT_EQ(ReadFile(m_ws / "a.txt"), "a\n") << c.name;
        // No trailing slash follows link, so rm removes the link itself and not what it points to.
        // The same goes for a run's stash folder that is a link, which lets the outside folder
        // outlive the case.
        Shell("rm -rf .kavel/tmp/restore-moved .kavel/tmp/restore-stash link sub");
    }
    // With the journal's folder removed, every command runs again.
    EXPECT_EQ(Kavel({"restore", "@0"}).exitCode, 0);
}

// A journal whose tables are not tables of stored rows could keep a read going forever, or make it
// take any amount of memory, at the start of every command; so could a row longer than any record.
// Such a journal is damaged, and found so at once.
TEST_F(RestoreJournalEndToEndTest, JournalsThatNoReadWouldEndAreDamaged) {
    // The two well-formed tables. Each case takes at most one of them as it is and puts a table or
    // view of its own, or an oversized row, in the other's place.
    const std::string run = "CREATE TABLE run (root TEXT NOT NULL, finished INTEGER NOT NULL); "
                            "INSERT INTO run VALUES(" + Literal(m_ws.Path()) + ", 0); ";
    const std::string moved =
        "CREATE TABLE moved (id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, stash TEXT NOT NULL, "
        "is_dir INTEGER NOT NULL, temp TEXT NOT NULL DEFAULT ''); ";
    // A recursive query without a limit: it yields 1, 2, 3 and so on for as long as someone reads.
    // Sorted in descending order, as in the run view, it cannot give even its first row, because
    // the sort has to collect all rows first.
    const std::string endless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) ";
    // SQLite itself repeats the x a hundred million times, so the command line stays short while
    // the stored value is huge. The computed column goes further: its text is made on each read,
    // so the file on disk stays small.
    const std::string hugeName = "printf('%.*c', 100000000, 'x')";
    struct Case {
        std::string name;
        std::string sql;
        std::string problem;
    };
    // SQLite matches table names without regard to case, so MOVED stands in for moved. The
    // expected message quotes the name as it was created.
    const std::vector<Case> cases = {
        {"moved, a view of endless rows", run + "CREATE VIEW moved(id, target, stash, is_dir, temp) AS " + endless +
                                              "SELECT x, " + Literal(m_ws / "a.txt") + ", '', 0, '' FROM n;",
         "'moved' is not a table of stored rows"},
        {"run, a view of endless rows",
         moved + "CREATE VIEW run(root, finished) AS " + endless + "SELECT " + Literal(m_ws.Path()) +
             ", 0 FROM n ORDER BY x DESC;",
         "'run' is not a table of stored rows"},
        {"a target computed as read, half a gigabyte long",
         run + "CREATE TABLE MOVED (id INTEGER PRIMARY KEY, target TEXT AS (printf('%.*c', 500000000, 'x')), "
               "stash TEXT NOT NULL, is_dir INTEGER NOT NULL, temp TEXT NOT NULL DEFAULT ''); "
               "INSERT INTO moved(stash, is_dir) VALUES('', 0);",
         "'MOVED' is not a table of stored rows"},
        {"a target stored a hundred megabytes long",
         run + moved + "INSERT INTO moved(target, stash, is_dir) VALUES(" + Literal(m_ws.Path() + "/") + " || " +
             hugeName + ", '', 0);",
         "string or blob too big"},
        {"a root stored a hundred megabytes long",
         moved + "CREATE TABLE run (root TEXT NOT NULL, finished INTEGER NOT NULL); INSERT INTO run VALUES(" +
             Literal(m_ws.Path() + "/") + " || " + hugeName + ", 0);",
         "string or blob too big"},
    };
    RunOptions options = Opts();
    // Bounds each run, so that a read without end shows as a failure and does not hold up the
    // whole suite.
    options.timeoutSeconds = 60;
    for (const Case& c : cases) {
        // A stashed file lies beside the journal so that there is something to lose: State would
        // show it if a command moved or deleted it.
        Shell("mkdir -p " + Quote(JournalFolder()) + " " + Quote(StashFolder()) + " && echo stashed > " +
              Quote(Stash("a.txt")) + " && sqlite3 " + Quote(JournalPath()) + " " + Quote(c.sql));
        const std::string before = State();
        const std::string line = "The restore journal '" + JournalPath() + "' is damaged (it cannot be read: " +
                                 c.problem + "); nothing was rolled back.";

        const auto history = RunKavel({"history"}, options);
        EXPECT_EQ(history.exitCode, 0) << c.name << "\n" << history.err;
        EXPECT_EQ(history.err.rfind(line, 0), 0u) << c.name << "\n" << history.err;
        EXPECT_EQ(std::count(history.err.begin(), history.err.end(), '\n'), 1) << c.name << "\n" << history.err;
        // The limit is 204800 KB. Building the computed target of 500 million bytes, about 488000
        // KB, would already break it, so the table has to be turned down before its rows are read.
        EXPECT_LT(history.peakResidentKb, 200 * 1024) << c.name;
        const auto save = RunKavel({"save"}, options);
        EXPECT_EQ(save.exitCode, 1) << c.name << "\n" << save.err;
        // The writer must give the same reason as the reader, found within the same limits of time
        // and memory.
        EXPECT_EQ(save.err.rfind("Error: " + line, 0), 0u) << c.name << "\n" << save.err;
        EXPECT_LT(save.peakResidentKb, 200 * 1024) << c.name;
        EXPECT_EQ(State(), before) << c.name;
        Shell("rm -rf .kavel/tmp/restore-moved .kavel/tmp/restore-stash");
    }
}

// A record without a stash, naming an entry beyond a link in the working folder, says that the run
// put something there; what lies beyond the link is never the run's, and stays.
TEST_F(RestoreJournalEndToEndTest, NothingBeyondALinkInTheWorkingFolderIsTouched) {
    // The folder d and its file play what the interrupted restore had created, while link leads
    // out of the workspace.
    Shell("ln -s " + Quote(m_outside.Path()) + " link && mkdir d && echo run > d/new.txt");
    // All three rows have no stash, so undoing them means removing what the run made, not putting
    // anything back. The third is well formed as text, with a target and a temporary name under
    // the workspace, and only the link on disk shows that it leads elsewhere.
    WriteJournal(m_ws.Path(), {{m_ws / "d", "", true, ""},
                               {m_ws / "d/new.txt", "", false, Temp(m_ws / "d")},
                               {m_ws / "link/victim.txt", "", false, Temp(m_ws / "link")}});
    // Puts a real file where the third row's temporary path arrives through the link. Without it,
    // a rollback that followed the link would find nothing to delete and the test could not tell.
    Shell("cp " + Quote(m_outside / "victim.txt") + " " + Quote(Temp(m_outside.Path())));
    const auto r = Kavel({"save"});
    // Unlike the journals of the other tests, this one is accepted: the rollback runs first and
    // the save then carries on.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The count is 0 because it speaks of items put back from the stash, and no row has one.
    // Removing d is not counted.
    EXPECT_EQ(r.err.rfind("Rolled back an unfinished restore: 0 items put back.\n", 0), 0u) << r.err;
    // Shows that the rollback really ran, so the untouched files below are not merely the result
    // of skipping the whole journal.
    EXPECT_FALSE(Exists(m_ws / "d"));
    EXPECT_EQ(ReadFile(m_outside / "victim.txt"), "victim\n");
    EXPECT_EQ(ReadFile(Temp(m_outside.Path())), "victim\n");
    // The link itself must stay too, still pointing to the same folder.
    EXPECT_EQ(Shell("readlink link"), m_outside.Path());
    // A finished rollback removes its journal, so the next command has nothing left to undo.
    EXPECT_FALSE(Exists(JournalFolder()));
}

} // namespace
} // namespace kavel::test
