// End-to-end tests of saves of files that change while the save runs: every snapshot that a save,
// a scoped save or an autosave commits passes verify and validate and holds bytes each file really
// held; a file rewritten within the clock's granularity after a save is read again by the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class SaveChangingFilesTest : public WorkspaceFixture {
protected:
    // Runs kavel with args while the shell loop body runs over and over in the background (started
    // before kavel, stopped after it). Standard output goes to a file outside the workspace.
    RunResult KavelWhile(const std::vector<std::string>& args, const std::string& loopBody) const {
        std::string command = Quote(KavelBinary());
        for (const auto& arg : args) command += " " + Quote(arg);
        const std::string ctl = Quote(m_control.Path());
        const std::string script =
            "(touch " + ctl + "/started; while [ ! -e " + ctl + "/stop ]; do " + loopBody + "; done) & m=$!; " +
            "while [ ! -e " + ctl + "/started ]; do sleep 0.01; done; " + command + " < /dev/null > " + ctl +
            "/out; rc=$?; touch " + ctl + "/stop; wait $m; rm -f " + ctl + "/started " + ctl + "/stop; exit $rc";
        return RunProgram("/bin/bash", {"-c", script}, ShellOpts());
    }

    // Options for a shell that runs kavel itself: crash reports stay in the test's folder.
    RunOptions ShellOpts() const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_control / "data";
        return options;
    }

    // verify and validate of the newest snapshot both pass.
    void ExpectSound(const std::string& what) const {
        auto verify = Kavel({"verify", "@0"});
        EXPECT_EQ(verify.exitCode, 0) << what << "\n" << verify.out << verify.err;
        auto validate = Kavel({"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << what << "\n" << validate.out << validate.err;
    }

    // Extracts the newest snapshot: every file equals the working file, except the named growing
    // files, whose extracted bytes are a beginning of what they hold now.
    void ExpectExtractHoldsRealBytes(const std::string& what, const std::vector<std::string>& growing) const {
        TempDir out;
        auto extract = Kavel({"extract", "--output", out / "x", "@0"});
        ASSERT_EQ(extract.exitCode, 0) << what << "\n" << extract.err;
        std::string excludes;
        for (const auto& name : growing) {
            excludes += " -x " + Quote(name.substr(name.rfind('/') + 1));
            const std::string extracted = out / ("x/" + name);
            EXPECT_EQ(RunShell("cmp -n \"$(stat -c %s " + Quote(extracted) + ")\" " + Quote(extracted) + " " +
                               Quote(m_ws / name))
                          .exitCode,
                      0)
                << what << ": " << name << " is not a beginning of the working file";
        }
        auto diff = RunShell("diff -r -x .kavel" + excludes + " " + Quote(out / "x") + " .", m_ws.Path());
        EXPECT_EQ(diff.exitCode, 0) << what << "\n" << diff.out << diff.err;
    }

    std::string SnapshotCount() const { return Sql("SELECT count(*) FROM snapshots WHERE status=1;"); }

    TempDir m_control;
};

// The save's own output (its progress lines too) grows inside the workspace while the second save
// reads it.
TEST_F(SaveChangingFilesTest, SavingIntoAFileOfTheWorkspace) {
    WriteFile(m_ws / "a.txt", "abc");
    for (int run = 0; run < 2; ++run) {
        auto r = RunProgram("/bin/bash", {"-c", Quote(KavelBinary()) + " save > save.out 2> save.err"}, ShellOpts());
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(SnapshotCount(), "2");
    ExpectSound("save > save.out");
    ExpectExtractHoldsRealBytes("save > save.out", {"save.out", "save.err"});
}

// Another process appends a line every few milliseconds while full, scoped and automatic saves of
// 3,000 files run.
TEST_F(SaveChangingFilesTest, AFileAppendedToDuringEverySave) {
    Shell("for d in $(seq 0 29); do mkdir -p d/s$d; done && "
          "for i in $(seq 1 3000); do echo \"file $i\" > d/s$((i % 30))/f$i; done && echo start > d/grow.log");
    const std::string append = "printf 'line %s\\n' $RANDOM$RANDOM >> d/grow.log; sleep 0.003";
    const std::vector<std::vector<std::string>> runs = {
        {"save"}, {"save", "--dir", "d"}, {"save", "--file", "d/grow.log"}, {"autosave"}, {"save", "--full"}};
    int expected = 0;
    for (const auto& args : runs) {
        std::string what;
        for (const auto& arg : args) what += arg + " ";
        auto r = KavelWhile(args, append);
        ASSERT_EQ(r.exitCode, 0) << what << r.err;
        EXPECT_EQ(SnapshotCount(), std::to_string(++expected)) << what;
        ExpectSound(what);
        ExpectExtractHoldsRealBytes(what, {"d/grow.log"});
    }
}

// A file that vanishes, turns into a folder and comes back while the save runs: the save either
// fails with the file's error and commits nothing, or commits a sound snapshot.
TEST_F(SaveChangingFilesTest, AFileDeletedOrReplacedByAFolderDuringTheSave) {
    Shell("for d in $(seq 0 9); do mkdir -p d/s$d; done && "
          "for i in $(seq 1 2000); do echo \"file $i\" > d/s$((i % 10))/f$i; done && echo x > d/s5/x");
    SaveOk();
    const std::string toggle = "rm -f d/s5/x; mkdir d/s5/x; rmdir d/s5/x; echo x > d/s5/x";
    for (int round = 0; round < 3; ++round) {
        const std::string before = SnapshotCount();
        auto r = KavelWhile({"save"}, toggle);
        if (r.exitCode == 0) {
            EXPECT_EQ(std::stoi(SnapshotCount()), std::stoi(before) + 1);
            ExpectSound("round " + std::to_string(round));
        } else {
            EXPECT_NE(r.err.find("\nError:\n"), std::string::npos) << r.err;
            EXPECT_EQ(SnapshotCount(), before);
        }
    }
}

// A file saved within the clock's granularity after it was written, then rewritten with the same
// length and its old last-write time put back: the next save stores the new bytes.
TEST_F(SaveChangingFilesTest, AFileRewrittenWithinTheGranularityIsReadAgain) {
    const std::string mtimeFile = m_control / "mtime";
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The write and the save's read must fall within 2 seconds; a machine too busy for that
        // tries again.
        const auto first = RunProgram(
            "/bin/bash",
            {"-c", "printf 1234 > f.txt && t0=$(date +%s%N) && stat -c %.9Y f.txt > " + Quote(mtimeFile) + " && " +
                       Quote(KavelBinary()) + " save > /dev/null && echo $(( ($(date +%s%N) - t0) / 1000000 ))"},
            ShellOpts());
        ASSERT_EQ(first.exitCode, 0) << first.err;
        if (std::stol(first.out) >= 1500) continue;
        const std::string mtime = TrimNewline(ReadFile(mtimeFile));
        Shell("printf 5678 > f.txt && touch -d @" + mtime + " f.txt");
        ASSERT_EQ(Shell("stat -c %.9Y f.txt"), mtime);
        SaveOk();
        TempDir out;
        ASSERT_EQ(Kavel({"extract", "--output", out / "x", "@0"}).exitCode, 0);
        EXPECT_EQ(ReadFile(out / "x/f.txt"), "5678");
        ExpectSound("rewritten within the granularity");
        return;
    }
    GTEST_SKIP() << "no save came within 1.5 s of its file's write";
}

} // namespace
} // namespace kavel::test
