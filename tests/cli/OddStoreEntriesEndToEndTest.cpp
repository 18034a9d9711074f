// End-to-end: a FIFO or a file where one of the store's folders belongs, or a folder where its
// manifest database belongs. Save made the folders it needs and, finding the FIFO, ended as a
// program fault (exit 99 and a crash report); space rename took the missing folder for a missing
// database and moved the space's folder away from the rows that list its snapshots, so that the
// snapshot was gone from the history once the folder was back. Each command now names the entry
// and ends with exit 1, changes nothing, and once the entry is back every snapshot is listed and
// sound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

enum class Odd { Fifo, File, Folder };

struct OddEntryCase {
    const char* entry;  // under the workspace
    Odd odd;
    std::vector<std::string> command;
    const char* said;  // after the entry's path in the error line
};

const OddEntryCase kCases[] = {
    {".kavel/store/cas", Odd::Fifo, {"save"}, "' is not a folder."},
    {".kavel/store/cas", Odd::File, {"save", "--full"}, "' is not a folder."},
    {".kavel/store/cas", Odd::Fifo, {"autosave"}, "' is not a folder."},
    {".kavel/store/manifests", Odd::Fifo, {"save"}, "' is not a folder."},
    {".kavel/store/manifests", Odd::Fifo, {"space", "rename", "other", "renamed"}, "' is not a folder."},
    {".kavel/store/manifests/manifest.db", Odd::Folder, {"space", "rename", "other", "renamed"}, "' is a folder)."},
};

class OddStoreEntriesEndToEndTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        WorkspaceFixture::SetUp();
        WriteFile(m_ws / "a.txt", "first");
        SaveOk();
        ASSERT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
        WriteFile(m_ws / "b.txt", "second");
        ASSERT_EQ(Kavel({"save", "--space", "other"}).exitCode, 0);
        WriteFile(m_ws / "c.txt", "not saved");
        m_history = Kavel({"history", "list", "--all-spaces"}).out;
    }

    std::string m_history;
};

TEST_F(OddStoreEntriesEndToEndTest, AnOddEntryIsNamedAndNothingIsMoved) {
    for (const OddEntryCase& c : kCases) {
        const std::string label = std::string(c.entry) + " for '" + c.command[0] + "'";
        const std::string path = m_ws / c.entry;
        const std::string kept = m_ws / "kept-entry";
        ASSERT_EQ(::rename(path.c_str(), kept.c_str()), 0) << label;
        switch (c.odd) {
        case Odd::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << label; break;
        case Odd::File: WriteFile(path, "not a folder"); break;
        case Odd::Folder: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << label; break;
        }
        TempDir data;
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = data.Path();
        options.timeoutSeconds = 60;
        const RunResult run = RunKavel(c.command, options);
        EXPECT_EQ(run.exitCode, 1) << label << "\n" << run.err;
        EXPECT_NE(run.err.find("'" + path + c.said), std::string::npos) << label << "\n" << run.err;
        EXPECT_FALSE(AnyCrashReport(data.Path())) << label << "\n" << run.err;

        RemoveTree(path);
        ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0) << label;
        EXPECT_EQ(Kavel({"history", "list", "--all-spaces"}).out, m_history) << label;
        for (const char* space : {"main", "other"}) {
            const RunResult validate = Kavel({"validate", "--space", space, "@0"});
            EXPECT_EQ(validate.exitCode, 0) << label << ": " << space << "\n" << validate.err;
        }
    }
}

} // namespace
} // namespace kavel::test
