// What init and a workspace's first save leave after a power cut, on a real ext4 file system cut as
// a power loss would cut it (tests/support/Ext4Image.h, the shim's KAVEL_TEST_CUT_AT), and after a
// kill at each step of the first save: init's files are whole once it has exited 0, a cut init is
// completed by the next, and every command reads a workspace whose first save was cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Workspace/ConfigService.h"
#include "tests/support/Ext4Image.h"
#include "tests/support/TestSupport.h"

namespace kavel::test {
namespace {

RunResult KavelIn(const std::string& folder, const std::vector<std::string>& args) {
    return RunKavel(args, {.cwd = folder});
}

// Everything written under path so far is on the disk.
void SyncFileSystemOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::syncfs(fd), 0);
    ::close(fd);
}

// After a cut (or a kill) during the first save of the workspace at ws: the commands read it as a
// workspace before its first save (no manifest yet: the same answers as a fresh one gives) or with
// a manifest they open, with the save's snapshot whole or absent; and the next save works.
void ExpectReadableAfterAnInterruptedFirstSave(const std::string& ws, const std::string& what) {
    SCOPED_TRACE(what);
    const bool manifest = Exists(ws + "/.kavel/store/manifests/manifest.db");
    TempDir fresh;
    ASSERT_EQ(KavelIn(fresh.Path(), {"init"}).exitCode, 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"history"}, {"gc", "--dry-run"}, {"validate", "@0"}, {"verify", "@0"}}) {
        const auto result = KavelIn(ws, command);
        if (!manifest) {
            EXPECT_EQ(result.exitCode, KavelIn(fresh.Path(), command).exitCode) << command[0] << ": " << result.err;
            continue;
        }
        // Where the save did not complete there is no snapshot: validate and verify find no @0 (exit
        // 4), and gc refuses to run on a manifest without one, as on any such workspace.
        const bool none = KavelIn(ws, {"history"}).out.find("@0 ") == std::string::npos;
        const bool noSnapshotAnswer =
            command[0] == "gc" ? result.err.find("GC refused: no finalized snapshots") != std::string::npos
                               : command[0] != "history" && result.exitCode == 4;
        EXPECT_TRUE(result.exitCode == 0 || (none && noSnapshotAnswer))
            << command[0] << ": " << result.exitCode << " " << result.err;
    }
    const auto save = KavelIn(ws, {"save"});
    EXPECT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(KavelIn(ws, {"validate", "@0"}).exitCode, 0);
}

class PowerCutInitAndFirstSaveEndToEndTest : public Ext4ImageTest {
protected:
    // A new folder on the image, on the disk.
    std::string NewFolder(const std::string& name) {
        const std::string path = *m_image / name;
        posix::MakeDirectories(path);
        SyncFileSystemOf(m_image->Path());
        return path;
    }

    // Runs kavel in folder with the power cut right after its Nth call of kind; whether the cut came
    // (false: the run ended first, with exit 0). The file system is mounted again after a cut.
    bool RunCutAt(const std::string& folder, const std::vector<std::string>& args, const std::string& kind, int n) {
        RunOptions options{.cwd = folder};
        options.env = CutAtEnvironment(m_image->Path(), kind + ":" + std::to_string(n));
        const auto run = RunKavel(args, options);
        if (!run.signal) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            SyncFileSystemOf(m_image->Path());
            return false;
        }
        EXPECT_EQ(*run.signal, SIGKILL);
        EXPECT_TRUE(m_image->Remount()) << m_image->Failure();
        return true;
    }

};

// A cut right after init's exit 0 takes none of it: its files are whole, the configuration is valid
// and the next init finds the workspace complete.
TEST_F(PowerCutInitAndFirstSaveEndToEndTest, InitIsWholeAfterACutRightAfterItsExit) {
    const std::string ws = NewFolder("ws");
    ASSERT_EQ(KavelIn(ws, {"init"}).exitCode, 0);
    ASSERT_TRUE(m_image->Cut()) << m_image->Failure();
    ASSERT_TRUE(m_image->Remount()) << m_image->Failure();

    EXPECT_EQ(ReadFile(ws + "/.kavel/config.json"), ConfigService::TemplateText());
    EXPECT_EQ(ReadFile(ws + "/.kavel/snapshots/current"), "main");
    EXPECT_FALSE(ReadFile(ws + "/kavelignore.json").empty());
    EXPECT_FALSE(ReadFile(ws + "/.kavel/activity/settings.json").empty());
    const auto validate = KavelIn(ws, {"config", "validate"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    EXPECT_EQ(KavelIn(ws, {"init"}).out, "Kavel workspace already initialized.\nRoot : " + ws + "\n");
    WriteFile(ws + "/a.txt", "a\n");
    EXPECT_EQ(KavelIn(ws, {"save"}).exitCode, 0);
}

// A cut after each flush and each rename of init in turn leaves files whole or missing, never empty
// under their own names; the next init completes the workspace, and it works.
TEST_F(PowerCutInitAndFirstSaveEndToEndTest, ACutAtEachStepOfInitIsCompletedByTheNext) {
    for (const std::string kind : {"fsync", "rename"}) {
        int cuts = 0;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 200) << kind << ": init never got through";
            const std::string what = kind + ":" + std::to_string(n);
            SCOPED_TRACE(what);
            const std::string ws = NewFolder("init-" + kind + "-" + std::to_string(n));
            if (!RunCutAt(ws, {"init"}, kind, n)) break;
            ++cuts;
            for (const char* file :
                 {".kavel/config.json", ".kavel/snapshots/current", ".kavel/activity/settings.json"}) {
                EXPECT_TRUE(!Exists(ws + "/" + file) || !ReadFile(ws + "/" + file).empty()) << file << " is empty";
            }
            if (!Exists(ws + "/.kavel")) continue;  // nothing of it reached the disk: a folder to init
            const auto init = KavelIn(ws, {"init"});
            EXPECT_EQ(init.exitCode, 0) << init.err;
            const auto validate = KavelIn(ws, {"config", "validate"});
            EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
            EXPECT_EQ(ReadFile(ws + "/.kavel/snapshots/current"), "main");
            WriteFile(ws + "/a.txt", "a\n");
            const auto save = KavelIn(ws, {"save"});
            EXPECT_EQ(save.exitCode, 0) << save.err;
        }
        EXPECT_GE(cuts, 5) << kind;
    }
}

// A cut after each flush and rename of a workspace's first save in turn: history, gc, validate and
// verify read the workspace, and the next save works.
TEST_F(PowerCutInitAndFirstSaveEndToEndTest, ACutDuringTheFirstSaveLeavesAWorkspaceEveryCommandReads) {
    for (const std::string kind : {"fsync", "rename"}) {
        int cuts = 0;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 400) << kind << ": the save never got through";
            const std::string what = kind + ":" + std::to_string(n);
            const std::string ws = NewFolder("save-" + kind + "-" + std::to_string(n));
            ASSERT_EQ(KavelIn(ws, {"init"}).exitCode, 0);
            WriteFile(ws + "/a.txt", "a\n");
            WriteFile(ws + "/dir/b.bin", RandomBytes(200 * 1024, 3));
            SyncFileSystemOf(m_image->Path());
            if (!RunCutAt(ws, {"save"}, kind, n)) break;
            ++cuts;
            ExpectReadableAfterAnInterruptedFirstSave(ws, what);
        }
        EXPECT_GE(cuts, 3) << kind;
    }
}

// The same for a kill (-9) right after each file or folder the first save creates, on any file
// system: a database made in place (its schema written after the file) could be left without tables.
TEST(FirstSaveKillEndToEndTest, AKillAtEachCreationOfTheFirstSaveLeavesAWorkspaceEveryCommandReads) {
    int kills = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 400) << "the save never got through";
        TempDir ws;
        ASSERT_EQ(KavelIn(ws.Path(), {"init"}).exitCode, 0);
        WriteFile(ws / "a.txt", "a\n");
        WriteFile(ws / "dir/b.bin", RandomBytes(200 * 1024, 3));
        RunOptions options{.cwd = ws.Path()};
        options.env = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_KILL_AT_CREATE", std::to_string(step)}};
        const auto save = RunKavel({"save"}, options);
        if (!save.signal) {
            ASSERT_EQ(save.exitCode, 0) << save.err;
            break;
        }
        ++kills;
        ASSERT_EQ(*save.signal, SIGKILL);
        ExpectReadableAfterAnInterruptedFirstSave(ws.Path(), "step " + std::to_string(step));
    }
    EXPECT_GE(kills, 5);
}

} // namespace
} // namespace kavel::test
