// End-to-end tests of the real kavel where its moves cross file systems: a tmpfs mounted inside the
// working folder, .kavel/tmp or .kavel/store on a tmpfs of its own, and a workspace on overlayfs,
// whose lower folders cannot be renamed. A file or link is copied and then removed; a folder is
// refused with a message that names both paths, and nothing changes. Mounting needs root: without
// it the tests skip.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/OverlayMount.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {
namespace {

class CrossFileSystemMovesEndToEndTest : public WorkspaceFixture {
protected:
    // Kind, mode, modification time, size and target of every entry below folder (but .kavel), with
    // the bytes' hash: what a move must keep (a folder's time changes with its entries).
    std::string Listing(const std::string& folder) const {
        return Shell("cd " + Quote(folder) + " && find . -mindepth 1 -path ./.kavel -prune -o -type d "
                     "-printf '%y %m %p\\n' -o -printf '%y %m %T@ %s %p %l\\n' | sort && "
                     "find . -path ./.kavel -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum");
    }
    // Anything a move left under a temporary name, and the restore's run folders.
    std::string Leftovers() const {
        return Shell("find . -name '.kavel-move-*' -o -name '*.tmp_*' -o -path './.kavel/tmp/restore*' | sort");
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
// which puts the item back and leaves nothing of the killed copy: where the item lies on a mount
// inside the workspace, and where .kavel/tmp lies on a file system of its own.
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
        EXPECT_EQ(Leftovers(), "");
    }
}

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
    EXPECT_NE(run.err.find("There is not enough space on the disk."), std::string::npos) << run.err;
    EXPECT_TRUE(ReadFile(m_ws / chunk) == damaged);
    EXPECT_EQ(Shell("find .kavel/tmp/repair-run -mindepth 1"), "");
    EXPECT_EQ(Leftovers(), "");
}

// On overlayfs a folder of the lower layer cannot be renamed (EXDEV, though it reports the mount's
// device): space rename says so, and its journal puts everything back, so the space stays as it was
// and can be renamed again once it can be moved.
TEST_F(CrossFileSystemMovesEndToEndTest, SpaceRenameOnOverlayfsLeavesTheSpaceAsItWas) {
    WriteFile(m_ws / "a.txt", "one");
    SaveOk();
    TempDir scratch;
    OverlayMount overlay(m_ws.Path(), scratch.Path());
    if (!overlay.Mounted()) GTEST_SKIP() << "cannot mount an overlay file system here";
    RunOptions options = Opts();
    options.cwd = overlay.Path();
    const std::string history = RunKavel({"history"}, options).out;

    auto rename = RunKavel({"space", "rename", "main", "other"}, options);
    EXPECT_EQ(rename.exitCode, 1) << rename.err;
    const std::string message = "'" + overlay.Path() + "/.kavel/snapshots/main' is on another file system than '" +
                                overlay.Path() + "/.kavel/snapshots/other'; it cannot be moved there.\n";
    EXPECT_EQ(rename.err.rfind(message, 0), 0u) << rename.err;

    EXPECT_EQ(RunKavel({"space", "list"}, options).out, "* main\n");
    EXPECT_EQ(RunKavel({"history"}, options).out, history);
    EXPECT_EQ(RunShell("ls -A .kavel/snapshots; find .kavel/tmp -name '*rename*'", overlay.Path()).out,
              "current\nmain\n");
    // A new space, made in the upper layer, moves.
    EXPECT_EQ(RunKavel({"space", "create", "fresh"}, options).exitCode, 0);
    auto again = RunKavel({"space", "rename", "fresh", "renamed"}, options);
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

} // namespace
} // namespace kavel::test
