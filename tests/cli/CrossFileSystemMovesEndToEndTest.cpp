// End-to-end tests of the real kavel where its moves cross file systems: a tmpfs mounted inside the
// working folder, .kavel/tmp or .kavel/store on a tmpfs of its own, and a workspace on overlayfs,
// whose lower folders cannot be renamed. A file or link is copied and then removed; a folder is
// refused with a message that names both paths, and nothing changes. Mounting needs root: without
// it the tests skip.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Common/Posix/Posix.h"
#include "core/Common/Posix/PosixDirectory.h"
#include "tests/support/AppendOnlyFolder.h"
#include "tests/support/OverlayMount.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

// A folder mounted by a shell command (a tmpfs, a bind mount), unmounted at the end; Mounted() is
// false where it cannot be mounted (the caller skips).
class FolderMount {
public:
    FolderMount(const std::string& command, std::string path) : m_path(std::move(path)) {
        m_mounted = RunShell(command + " " + Quote(m_path)).exitCode == 0;
    }
    ~FolderMount() {
        if (m_mounted) RunShell("umount " + Quote(m_path) + " || umount -l " + Quote(m_path));
    }
    FolderMount(const FolderMount&) = delete;
    FolderMount& operator=(const FolderMount&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

class CrossFileSystemMovesEndToEndTest : public WorkspaceFixture {
protected:
    // Kind, mode, modification time, size and target of every entry below folder (but .kavel), with
    // the bytes' hash: what a move must keep (a folder's time changes with its entries).
    std::string Listing(const std::string& folder) const {
        return Shell("cd " + Quote(folder) + " && find . -mindepth 1 -path ./.kavel -prune -o -type d "
                     "-printf '%y %m %p\\n' -o -printf '%y %m %T@ %s %p %l\\n' | sort && "
                     "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum");
    }
    // Anything a move left under a temporary name or as the mark of a folder it was removing, a
    // pending space rename, and the restore's run folders, below root (the workspace when empty).
    std::string Leftovers(const std::string& root = {}) const {
        return TrimNewline(RunShell("find . -name '.kavel-move*' -o -name '*.tmp_*' -o -path './.kavel/tmp/restore*' -o "
                                    "-name '__tmp_rename_*' -o -name 'space-rename.journal*' | sort",
                                    root.empty() ? m_ws.Path() : root)
                               .out);
    }
    // The chunk file holding the first chunk of the (unique) content of bytes bytes.
    std::string ChunkOf(int bytes) const {
        const std::string id = Sql("SELECT chunk_id FROM content_chunks JOIN contents USING(content_hash) "
                                   "WHERE bytes = " + std::to_string(bytes) + " ORDER BY ord LIMIT 1;");
        return Shell("find .kavel/store/cas -name " + Quote(id + ".zst"));
    }
    // Overwrites four bytes of that chunk file; gives its path.
    std::string CorruptChunkOf(int bytes) const {
        const std::string chunk = ChunkOf(bytes);
        EXPECT_FALSE(chunk.empty());
        Shell("chmod u+w " + Quote(chunk) + " && printf XXXX | dd of=" + Quote(chunk) +
              " bs=1 seek=10 conv=notrunc status=none");
        return chunk;
    }
};

// A restore of changed files and links below a mount inside the working folder: each is stashed by
// a copy in .kavel/tmp. The run succeeds; a run that fails puts the user's items back the same way,
// with their bytes, mode and time.
TEST_F(CrossFileSystemMovesEndToEndTest, RestoreBelowAMountInsideTheWorkspace) {
    Shell("mkdir mnt");
    SmallDisk disk("16m", m_ws / "mnt");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    WriteFile(m_ws / "mnt/a.bin", RandomBytes(150000, 1));
    WriteFile(m_ws / "mnt/sub/b.txt", "one");
    WriteFile(m_ws / "top.txt", "top one");
    Shell("ln -s sub/b.txt mnt/l");
    SaveOk();
    WriteFile(m_ws / "mnt/a.bin", RandomBytes(160000, 2));
    WriteFile(m_ws / "mnt/sub/b.txt", "two");
    WriteFile(m_ws / "top.txt", "top two");
    Shell("ln -sfn ../top.txt mnt/l");
    SaveOk();

    auto restore = Kavel({"restore", "@1"});
    ASSERT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(ReadFile(m_ws / "mnt/a.bin"), RandomBytes(150000, 1));
    EXPECT_EQ(ReadFile(m_ws / "mnt/sub/b.txt"), "one");
    EXPECT_EQ(ReadFile(m_ws / "top.txt"), "top one");
    EXPECT_EQ(Shell("readlink mnt/l"), "sub/b.txt");
    EXPECT_EQ(Leftovers(), "");

    // Back to the second snapshot, failing on its damaged a.bin after the first one was stashed.
    CorruptChunkOf(160000);
    Shell("chmod 640 mnt/a.bin && touch -h -d '2001-02-03 04:05:06' mnt/a.bin mnt/l");
    const std::string before = Listing(m_ws.Path());
    auto failing = Kavel({"restore", "@0"});
    EXPECT_EQ(failing.exitCode, 1) << failing.err;
    EXPECT_NE(failing.err.find("Error: Chunk file is corrupt: '"), std::string::npos) << failing.err;
    EXPECT_EQ(Listing(m_ws.Path()), before);
    EXPECT_EQ(Leftovers(), "");
}

// A restore that fails below another file system puts the user's items back by copies. A run killed
// while it flushes such a copy, beside the item in the working folder, is finished by the next run,
// which puts the item back with its extended attributes and leaves nothing of the killed copy:
// where the item lies on a mount inside the workspace, and where .kavel/tmp lies on a file system
// of its own.
TEST_F(CrossFileSystemMovesEndToEndTest, ARollbackKilledWhileCopyingAnItemBackLeavesNothingBehind) {
    struct Case {
        std::string name;
        std::string mountOn;  // the tmpfs, relative to the workspace
        std::string folder;   // the item's folder, relative to the workspace ("" for its root)
        int bytes;            // the item's size in the snapshot that cannot be read back
    };
    const std::vector<Case> cases = {
        {"a mount inside the workspace", "mnt", "mnt", 150001},
        {".kavel/tmp on its own file system", ".kavel/tmp", "", 150002},
    };
    const std::string real = Shell("pwd -P");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell("mkdir -p " + Quote(c.mountOn));
        SmallDisk disk("16m", m_ws / c.mountOn);
        if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string item = (c.folder.empty() ? "" : c.folder + "/") + "item" + std::to_string(c.bytes) + ".bin";
        WriteFile(m_ws / item, RandomBytes(c.bytes, 1));
        SaveOk();
        const std::string kept = RandomBytes(c.bytes + 100, 2);
        WriteFile(m_ws / item, kept);
        SaveOk();
        ASSERT_TRUE(SetExtendedAttribute(m_ws / item, "user.origin", c.name));
        CorruptChunkOf(c.bytes);

        RunOptions killed = Opts();
        const std::string besideItem = real + "/" + (c.folder.empty() ? "" : c.folder + "/") + ".kavel-move-";
        killed.env = {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_KILL_AT_FSYNC", besideItem}};
        const auto restore = RunKavel({"restore", "@1"}, killed);
        ASSERT_EQ(restore.signal, SIGKILL) << restore.exitCode << restore.err;

        const auto next = Kavel({"history"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_NE(next.err.find("Rolled back an unfinished restore: 1 item put back."), std::string::npos) << next.err;
        EXPECT_TRUE(ReadFile(m_ws / item) == kept);
        EXPECT_EQ(ExtendedAttributes(m_ws / item), (std::map<std::string, std::string>{{"user.origin", c.name}}));
        EXPECT_EQ(Leftovers(), "");
    }
}

// .kavel/tmp on a mount of its own, a tmpfs or a bind mount of a folder on the workspace's own file
// system (one device, but rename(2) crosses no mounts): the restore's stash takes copies;
// deletion's trash cannot take the snapshot folder and refuses before anything changes.
TEST_F(CrossFileSystemMovesEndToEndTest, TempFolderOnItsOwnFileSystem) {
    TempDir sameFileSystem;
    ASSERT_EQ(Shell("stat -c %d . " + Quote(sameFileSystem.Path()) + " | uniq | wc -l"), "1");
    const std::vector<std::pair<std::string, std::string>> mounts = {
        {"a tmpfs", "mount -t tmpfs -o size=16m tmpfs"},
        {"a bind mount", "mount --bind " + Quote(sameFileSystem.Path())},
    };
    for (const auto& [name, command] : mounts) {
        SCOPED_TRACE(name);
        WriteFile(m_ws / "a.txt", "one");
        Shell("ln -sfn a.txt l");
        SaveOk();
        WriteFile(m_ws / "a.txt", "two");
        Shell("ln -sfn missing l");
        SaveOk();
        FolderMount mount(command, m_ws / ".kavel/tmp");
        if (!mount.Mounted()) GTEST_SKIP() << "cannot mount " << name << " here";

        auto restore = Kavel({"restore", "@1"});
        ASSERT_EQ(restore.exitCode, 0) << restore.err;
        EXPECT_EQ(ReadFile(m_ws / "a.txt"), "one");
        EXPECT_EQ(Shell("readlink l"), "a.txt");
        EXPECT_EQ(Leftovers(), "");

        const std::string id = Shell("ls .kavel/snapshots/main | sort | tail -1");
        const std::string folder = m_ws / (".kavel/snapshots/main/" + id);
        // Without the owner's write permission, which a move into the trash would first add.
        Shell("chmod 555 " + Quote(folder));
        const std::string history = Kavel({"history"}).out;
        const std::string snapshots = Listing(m_ws / ".kavel/snapshots");
        auto remove = Kavel({"delete", "@0"});
        EXPECT_EQ(remove.exitCode, 1) << remove.err;
        EXPECT_NE(remove.err.find("'" + folder + "' is on another file system than '" + m_ws.Path() +
                                  "/.kavel/tmp/trash/main/" + id + "/snapshot-dir'; it cannot be moved there.\n"),
                  std::string::npos)
            << remove.err;
        EXPECT_EQ(Kavel({"history"}).out, history);
        EXPECT_EQ(Listing(m_ws / ".kavel/snapshots"), snapshots);
        EXPECT_EQ(Shell("find .kavel/tmp/trash -mindepth 2"), "");
    }
}

// A copy that stands in for a move is whole or it fails: a kernel copy that stops early goes on with
// reads, and a file written while it is copied is not moved. With .kavel/tmp on a tmpfs, a restore
// stashes the user's file by a copy, fails on a damaged chunk and puts the file back by a copy.
TEST_F(CrossFileSystemMovesEndToEndTest, AStashCopyIsWholeOrTheFileStays) {
    WriteFile(m_ws / "big.bin", RandomBytes(3000000, 1));
    SaveOk();
    WriteFile(m_ws / "big.bin", RandomBytes(3000001, 2));
    SaveOk();
    FolderMount mount("mount -t tmpfs -o size=32m tmpfs", m_ws / ".kavel/tmp");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    CorruptChunkOf(3000001);  // the newest version's first chunk: restore @0 stashes, then fails
    WriteFile(m_ws / "big.bin", RandomBytes(3000000, 1));
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string bytes;  // what big.bin holds afterwards
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a kernel copy that answers 0 early", {{"KAVEL_TEST_COPY_RANGE_SHORT", "3"}}, RandomBytes(3000000, 1),
         "Error: Chunk file is corrupt: '"},
        {"a file written while it is stashed", {{"KAVEL_TEST_GROW_WHILE_COPYING", m_ws / "big.bin"}},
         RandomBytes(3000000, 1) + "grown", "' changed while it was copied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options = Opts();
        options.env = c.env;
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        const auto restore = RunKavel({"restore", "@0"}, options);
        EXPECT_EQ(restore.exitCode, 1) << restore.err;
        EXPECT_NE(restore.err.find(c.error), std::string::npos) << restore.err;
        EXPECT_TRUE(ReadFile(m_ws / "big.bin") == c.bytes);
        EXPECT_EQ(Leftovers(), "");
        WriteFile(m_ws / "big.bin", RandomBytes(3000000, 1));
    }
}

// .kavel/store on a file system of its own: repair run moves the damaged chunk file into its
// quarantine under .kavel/tmp by a copy and puts the rebuilt one in place, byte for byte.
TEST_F(CrossFileSystemMovesEndToEndTest, RepairRunWithTheStoreOnItsOwnFileSystem) {
    TempDir keep;
    Shell("cp -a .kavel/store/. " + Quote(keep.Path()));
    SmallDisk disk("32m", m_ws / ".kavel/store");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    Shell("cp -a " + Quote(keep.Path()) + "/. .kavel/store");
    WriteFile(m_ws / "big.bin", RandomBytes(200000, 3));
    SaveOk();
    auto prepare = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
    const std::string good = ReadFile(m_ws / ChunkOf(200000));
    const std::string chunk = CorruptChunkOf(200000);
    const std::string damaged = ReadFile(m_ws / chunk);

    auto run = Kavel({"repair", "run", "@0"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Repaired: 1"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFile(m_ws / chunk) == good);
    const std::string quarantined = Shell("find .kavel/tmp/repair-run -path '*/quarantine/*'");
    ASSERT_FALSE(quarantined.empty());
    EXPECT_TRUE(ReadFile(m_ws / quarantined) == damaged);
    EXPECT_EQ(Leftovers(), "");
    auto validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.err;
}

// A repair run whose write phase fails (here .kavel/tmp fills up while the damaged chunk file is
// copied into the quarantine) changes no chunk file and leaves no run folder.
TEST_F(CrossFileSystemMovesEndToEndTest, AFailedRepairRunLeavesNoRunFolder) {
    WriteFile(m_ws / "big.bin", RandomBytes(200000, 4));
    SaveOk();
    auto prepare = Kavel({"repair", "prepare", "@0"});
    ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
    // Room for the rebuilt chunk file, not for a second copy of it.
    SmallDisk disk("300k", m_ws / ".kavel/tmp");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string chunk = CorruptChunkOf(200000);
    const std::string damaged = ReadFile(m_ws / chunk);

    auto run = Kavel({"repair", "run", "@0"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Error: The disk is full while writing the repaired chunks ("), std::string::npos) << run.err;
    EXPECT_TRUE(ReadFile(m_ws / chunk) == damaged);
    EXPECT_EQ(Shell("find .kavel/tmp/repair-run -mindepth 1"), "");
    EXPECT_EQ(Leftovers(), "");
}

// A restore that fails below a mount inside the working folder puts the user's items back by copies
// through .kavel/tmp, with their extended attributes and holes: a 200 MiB file holding 4 KiB of data
// fits the 64 MiB mount again. What the stash's file system refused (ext4 keeps no attribute value
// larger than a block) is named on standard error; the exit code is the failure's own.
TEST_F(CrossFileSystemMovesEndToEndTest, ARolledBackRestoreKeepsAttributesAndHolesAndNamesWhatWasLost) {
    WriteFile(m_ws / "probe", "");
    if (SetExtendedAttribute(m_ws / "probe", "user.big", std::string(8000, 'a'))) {
        GTEST_SKIP() << "this file system keeps large attributes";
    }
    Shell("rm probe && mkdir mnt");
    SmallDisk disk("64m", m_ws / "mnt");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    WriteFile(m_ws / "mnt/a.bin", RandomBytes(1000, 1));
    WriteFile(m_ws / "mnt/sparse.bin", "small");
    WriteFile(m_ws / "mnt/z.bin", RandomBytes(150005, 3));
    SaveOk();
    WriteFile(m_ws / "mnt/a.bin", RandomBytes(1001, 2));
    ASSERT_TRUE(SetExtendedAttribute(m_ws / "mnt/a.bin", "user.origin", "mnt"));
    ASSERT_TRUE(SetExtendedAttribute(m_ws / "mnt/a.bin", "user.big", std::string(8000, 'a')));
    const std::string data = RandomBytes(4096, 5);
    WriteFile(m_ws / "data", data);
    Shell("dd if=data of=mnt/sparse.bin bs=4096 seek=25600 conv=notrunc status=none && truncate -s 200M mnt/sparse.bin "
          "&& rm data");
    WriteFile(m_ws / "mnt/z.bin", RandomBytes(150006, 4));
    CorruptChunkOf(150005);
    const std::string before = Listing(m_ws.Path());
    const std::string allocated = Shell("du -k mnt/sparse.bin | cut -f1");
    ASSERT_LT(std::stoi(allocated), 100);

    // One worker: a.bin and sparse.bin are stashed and replaced before z.bin fails.
    auto restore = Kavel({"restore", "--parallel", "1", "@0"});
    EXPECT_EQ(restore.exitCode, 1) << restore.err;
    EXPECT_NE(restore.err.find("Error: Chunk file is corrupt: '"), std::string::npos) << restore.err;
    // The one warning: the way into the stash lost the attribute, the way back had nothing more to lose.
    const auto at = restore.err.find("Warning: ");
    ASSERT_NE(at, std::string::npos) << restore.err;
    EXPECT_EQ(restore.err.find("Warning: ", at + 1), std::string::npos) << restore.err;
    const std::string line = restore.err.substr(at, restore.err.find('\n', at) - at);
    const std::string stash = m_ws / ".kavel/tmp/restore-stash/";
    EXPECT_EQ(line.substr(0, line.find(stash) + stash.size()),
              "Warning: Moving '" + m_ws / "mnt/a.bin" + "' to '" + stash);
    EXPECT_TRUE(line.ends_with("/mnt/a.bin' could not keep the extended attribute 'user.big' (the disk is full)."))
        << line;
    EXPECT_EQ(Listing(m_ws.Path()), before);
    EXPECT_EQ(ExtendedAttributes(m_ws / "mnt/a.bin"), (std::map<std::string, std::string>{{"user.origin", "mnt"}}));
    EXPECT_EQ(Shell("du -k mnt/sparse.bin | cut -f1"), allocated);
    EXPECT_TRUE(ReadFile(m_ws / "mnt/sparse.bin").substr(100u << 20, 4096) == data);
    EXPECT_EQ(Leftovers(), "");
}

// What a copy cannot keep is named once per copy, and only that: where the file system keeps no
// mode and no times, a rolled-back restore through a stash on another file system says so for each
// file on the way out and on the way back; a user who is not root cannot give a copy of root's file
// to root, and that is passed over without a word, as mv does. The exit code is the failure's own.
TEST_F(CrossFileSystemMovesEndToEndTest, ACopyNamesTheMetadataTheTargetRefusedAndNothingElse) {
    WriteFile(m_ws / "a.txt", "one");
    WriteFile(m_ws / "z.bin", RandomBytes(150007, 1));
    SaveOk();
    WriteFile(m_ws / "a.txt", "two");
    ASSERT_TRUE(SetExtendedAttribute(m_ws / "a.txt", "user.origin", "disk"));
    WriteFile(m_ws / "z.bin", RandomBytes(150008, 2));
    CorruptChunkOf(150007);

    struct Case {
        std::string name;
        bool unprivileged;
        std::map<std::string, std::string> env;
        int warnings;  // lines naming the mode and the times
    };
    const std::vector<Case> cases = {
        {"a file system without modes and times", false,
         {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_FS_REFUSE", "modes,times"}}, 4},
        {"a user who is not root, with root's file", true, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged) {
            if (!posix::IsPrivilegedUser()) continue;
            Shell("chown -R 65534:65534 . && chown 0:0 a.txt && chmod 644 a.txt");
            RunOptions probe;
            probe.cwd = m_ws.Path();
            probe.unprivileged = true;
            if (RunProgram("/bin/sh", {"-c", "test -w . && test -x " + Quote(KavelBinary())}, probe).exitCode != 0) {
                GTEST_SKIP() << "the unprivileged user cannot reach the workspace";
            }
        }
        FolderMount tmp(std::string("mount -t tmpfs -o size=16m") + (c.unprivileged ? ",uid=65534,gid=65534" : "") +
                            " tmpfs",
                        m_ws / ".kavel/tmp");
        if (!tmp.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        RunOptions options = Opts();
        options.env.insert(c.env.begin(), c.env.end());
        options.unprivileged = c.unprivileged;
        auto restore = RunKavel({"restore", "--parallel", "1", "@0"}, options);
        EXPECT_EQ(restore.exitCode, 1) << restore.err;
        EXPECT_NE(restore.err.find("Error: Chunk file is corrupt: '"), std::string::npos) << restore.err;
        const auto count = [&restore](const std::string& text) {
            int found = 0;
            for (auto at = restore.err.find(text); at != std::string::npos; at = restore.err.find(text, at + 1)) ++found;
            return found;
        };
        const std::string line = "' could not keep the mode (permission denied), the times (permission denied).\n";
        EXPECT_EQ(count(line), c.warnings) << restore.err;
        EXPECT_EQ(count("Warning: "), c.warnings) << restore.err;
        if (c.warnings > 0) {
            EXPECT_NE(restore.err.find("Warning: Moving '" + m_ws / "a.txt" + "' to '"), std::string::npos);
            EXPECT_NE(restore.err.find("' to '" + m_ws / "a.txt" + line), std::string::npos);
        }
        EXPECT_EQ(ReadFile(m_ws / "a.txt"), "two");
        EXPECT_EQ(ExtendedAttributes(m_ws / "a.txt"), (std::map<std::string, std::string>{{"user.origin", "disk"}}));
        EXPECT_TRUE(ReadFile(m_ws / "z.bin") == RandomBytes(150008, 2));
        EXPECT_EQ(Leftovers(), "");
    }
}

// A workspace saved into the lower layer of an overlay, as into a container image, and used through
// the merged view: the kernel will not rename the lower layer's folders (EXDEV, though they lie in
// the one mount), so the moves of delete and space rename copy them.
class OverlayWorkspaceTest : public CrossFileSystemMovesEndToEndTest {
protected:
    // Three snapshots of main and two of "other", each with a note; the snapshot folders get modes
    // and times of their own, which a copy must keep. Gives main's snapshot ids, newest first.
    std::vector<std::string> SaveSpaces() {
        for (int i = 1; i <= 3; ++i) {
            WriteFile(m_ws / "a.txt", "main " + std::to_string(i));
            EXPECT_EQ(Save({"-m", "main note " + std::to_string(i)}).exitCode, 0);
        }
        EXPECT_EQ(Kavel({"space", "create", "other"}).exitCode, 0);
        for (int i = 1; i <= 2; ++i) {
            WriteFile(m_ws / "a.txt", "other " + std::to_string(i));
            EXPECT_EQ(Save({"--space", "other", "-m", "other note " + std::to_string(i)}).exitCode, 0);
        }
        Shell("chmod 750 .kavel/snapshots/*/*/ && touch -d '2001-02-03 04:05:06' .kavel/snapshots/*/*/note.md");
        std::vector<std::string> ids;
        std::istringstream list(Shell("ls -r .kavel/snapshots/main"));
        for (std::string id; std::getline(list, id);) ids.push_back(id);
        return ids;
    }

    RunOptions In(const OverlayMount& overlay) const {
        RunOptions options = Opts();
        options.cwd = overlay.Path();
        return options;
    }

    // What the spaces hold as kavel and the disk show them, what the trash holds, and anything a
    // move left behind.
    std::string State(const OverlayMount& overlay) const {
        const RunOptions options = In(overlay);
        std::string state;
        for (const std::string space : {"main", "other", "other2"}) {
            state += space + ":\n" + RunKavel({"history", "list", "--space", space}, options).out;
        }
        return state + Listing(overlay / ".kavel/snapshots") +
               RunShell("find .kavel/snapshots -mindepth 2 -maxdepth 2 -printf '%m %T@ %p\\n' | sort", overlay.Path())
                   .out +
               "trash:\n" + RunShell("find .kavel/tmp/trash -mindepth 1 2>/dev/null | sort", overlay.Path()).out +
               "leftovers: " + Leftovers(overlay.Path());
    }
};

// delete, delete --keep and space rename succeed in the merged view; what they moved keeps its
// notes, modes and times, and nothing is left under a temporary name.
TEST_F(OverlayWorkspaceTest, DeleteAndSpaceRenameMoveTheLowerLayersFolders) {
    const std::vector<std::string> ids = SaveSpaces();
    ASSERT_EQ(ids.size(), 3u);
    TempDir scratch;
    OverlayMount overlay(m_ws.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
    const RunOptions options = In(overlay);
    const std::string newest = Listing(overlay / (".kavel/snapshots/main/" + ids[0]));
    const std::string other = Listing(overlay / ".kavel/snapshots/other");
    const std::string otherFolders = Shell("find .kavel/snapshots/other -printf '%m %T@ %P\\n' | sort");
    const std::string otherHistory = RunKavel({"history", "list", "--space", "other"}, options).out;

    auto single = RunKavel({"delete", "@0"}, options);
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(Listing(overlay / (".kavel/tmp/trash/main/" + ids[0] + "/snapshot-dir")), newest);
    auto keep = RunKavel({"delete", "--keep", "1"}, options);
    EXPECT_EQ(keep.exitCode, 0) << keep.err;
    EXPECT_EQ(RunShell("ls .kavel/snapshots/main", overlay.Path()).out, ids[1] + "\n");
    auto rename = RunKavel({"space", "rename", "other", "other2"}, options);
    EXPECT_EQ(rename.exitCode, 0) << rename.err;
    EXPECT_EQ(rename.err, "");
    EXPECT_EQ(RunKavel({"space", "list"}, options).out, "* main\n  other2\n");
    EXPECT_EQ(RunKavel({"history", "list", "--space", "other2"}, options).out, otherHistory);
    EXPECT_EQ(Listing(overlay / ".kavel/snapshots/other2"), other);
    EXPECT_EQ(RunShell("find .kavel/snapshots/other2 -printf '%m %T@ %P\\n' | sort", overlay.Path()).out,
              otherFolders + "\n");
    EXPECT_EQ(Leftovers(overlay.Path()), "");
    auto gc = RunKavel({"gc"}, options);
    EXPECT_EQ(gc.exitCode, 0) << gc.err;
    EXPECT_EQ(RunShell("find .kavel/tmp/trash", overlay.Path()).out, "");
}

// A delete, delete --keep or space rename killed (kill -9) while it copies a folder, once the copy
// is in place, before it removes the original, while it does or once only the emptied original is
// left, is rolled back by the next command that looks (gc heals an interrupted delete; every space
// command recovers an interrupted rename): everything is as before, nothing is left in the trash,
// and the command then succeeds. Each case runs in a new overlay over the same lower layer.
TEST_F(OverlayWorkspaceTest, AMoveKilledAtAnyStepIsRolledBackByTheNextCommand) {
    const std::vector<std::string> ids = SaveSpaces();
    ASSERT_EQ(ids.size(), 3u);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string killAt;  // KAVEL_TEST_KILL_AT_<killAt>: FSYNC, RENAME or UNLINK
        std::string path;    // relative to the workspace
        std::vector<std::string> next;
        std::string count = {};  // KAVEL_TEST_KILL_AT_UNLINK_COUNT: only at the count-th removal
    };
    const std::string newest = ".kavel/snapshots/main/" + ids[0];
    const std::string otherOldest = ".kavel/snapshots/other/" + Shell("ls .kavel/snapshots/other | head -1");
    const std::vector<Case> cases = {
        {"delete, while copying", {"delete", "@0"}, "FSYNC", ".kavel/tmp/trash/main/" + ids[0] + "/.kavel-move-",
         {"gc"}},
        {"delete, once the copy is in the trash", {"delete", "@0"}, "RENAME",
         ".kavel/tmp/trash/main/" + ids[0] + "/snapshot-dir", {"gc"}},
        {"delete, before removing the original", {"delete", "@0"}, "FSYNC", newest + "/.kavel-moved", {"gc"}},
        {"delete, while removing the original", {"delete", "@0"}, "UNLINK", newest + "/.kavel-moved", {"gc"}},
        {"delete, once the original is empty", {"delete", "@0"}, "UNLINK", newest, {"gc"}, "3"},
        {"delete --keep, while removing an original", {"delete", "--keep", "1"}, "UNLINK",
         ".kavel/snapshots/main/" + ids[1] + "/note.md", {"gc"}},
        {"space rename, while copying", {"space", "rename", "other", "other2"}, "FSYNC", ".kavel/snapshots/.kavel-move-",
         {"space", "list"}},
        {"space rename, once the copy is in place", {"space", "rename", "other", "other2"}, "RENAME",
         ".kavel/snapshots/__tmp_rename_", {"space", "list"}},
        {"space rename, before removing the original", {"space", "rename", "other", "other2"}, "FSYNC",
         ".kavel/snapshots/other/.kavel-moved", {"space", "list"}},
        {"space rename, while removing a snapshot folder of the original", {"space", "rename", "other", "other2"},
         "UNLINK", otherOldest + "/note.md", {"space", "list"}},
        {"space rename, while removing the original", {"space", "rename", "other", "other2"}, "UNLINK",
         ".kavel/snapshots/other/.kavel-moved", {"space", "list"}},
        // two snapshot folders and their notes, the mark, then the folder itself
        {"space rename, once the original is empty", {"space", "rename", "other", "other2"}, "UNLINK",
         ".kavel/snapshots/other", {"space", "list"}, "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        OverlayMount overlay(m_ws.Path(), scratch.Path());
        if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
        const std::string before = State(overlay);

        RunOptions killed = In(overlay);
        killed.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        killed.env["KAVEL_TEST_KILL_AT_" + c.killAt] = overlay / c.path;
        if (!c.count.empty()) killed.env["KAVEL_TEST_KILL_AT_UNLINK_COUNT"] = c.count;
        const auto run = RunKavel(c.args, killed);
        ASSERT_EQ(run.signal, SIGKILL) << run.exitCode << run.err;

        const auto next = RunKavel(c.next, In(overlay));
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(State(overlay), before);
        const auto again = RunKavel(c.args, In(overlay));
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }
}

// A space rename whose source cannot lose a single entry (each snapshot folder append-only) takes
// its copy back again; a kill -9 while it removes that copy leaves no part of it under the name the
// rename moved it to, so the next command finds the space as it was, and a rename once the folders
// may change again succeeds.
TEST_F(OverlayWorkspaceTest, ACopyTakenBackAndKilledHalfWayLeavesNoPartOfItInPlace) {
    SaveSpaces();
    TempDir scratch;
    OverlayMount overlay(m_ws.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
    const std::string before = State(overlay);
    std::vector<std::unique_ptr<AppendOnlyFolder>> appendOnly;
    std::istringstream ids(RunShell("ls .kavel/snapshots/other", overlay.Path()).out);
    for (std::string id; std::getline(ids, id);) {
        appendOnly.push_back(std::make_unique<AppendOnlyFolder>(overlay / (".kavel/snapshots/other/" + id)));
        if (!appendOnly.back()->Set()) GTEST_SKIP() << "no append-only folders on overlayfs here";
    }

    RunOptions killed = In(overlay);
    killed.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    killed.env["KAVEL_TEST_KILL_AT_UNLINK"] = overlay / ".kavel/snapshots/__tmp_rename_";
    killed.env["KAVEL_TEST_KILL_AT_UNLINK_COUNT"] = "2";
    const auto run = RunKavel({"space", "rename", "other", "other2"}, killed);
    EXPECT_TRUE(run.signal == SIGKILL || run.exitCode == 1) << run.exitCode << run.err;
    appendOnly.clear();

    const auto next = RunKavel({"space", "list"}, In(overlay));
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(State(overlay), before);
    const auto again = RunKavel({"space", "rename", "other", "other2"}, In(overlay));
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

// A folder move that copies removes from its source only what it copied: a file made in the
// snapshot folder while delete copies it to the trash fails the delete, and the folder stays whole
// with the new file; no copy is left.
TEST_F(OverlayWorkspaceTest, AFileMadeInAFolderWhileItIsCopiedKeepsTheFolder) {
    const std::vector<std::string> ids = SaveSpaces();
    TempDir scratch;
    OverlayMount overlay(m_ws.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
    const std::string folder = overlay / (".kavel/snapshots/main/" + ids[0]);
    const std::string history = RunKavel({"history", "list"}, In(overlay)).out;
    RunOptions options = In(overlay);
    options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
    options.env["KAVEL_TEST_ADD_WHILE_COPYING"] = folder + "/";
    const auto remove = RunKavel({"delete", "@0"}, options);
    EXPECT_EQ(remove.exitCode, 1) << remove.err;
    EXPECT_NE(remove.err.find("'" + folder + "' changed while it was copied."), std::string::npos) << remove.err;
    EXPECT_EQ(ReadFile(folder + "/added-while-copying"), "grown");
    EXPECT_TRUE(Exists(folder + "/note.md"));
    EXPECT_EQ(RunKavel({"history", "list"}, In(overlay)).out, history);
    EXPECT_EQ(Leftovers(overlay.Path()), "");
    EXPECT_EQ(RunShell("find .kavel/tmp/trash -mindepth 3 2>/dev/null", overlay.Path()).out, "");
}

} // namespace
} // namespace kavel::test
