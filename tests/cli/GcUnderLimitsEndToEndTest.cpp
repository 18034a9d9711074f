// End-to-end: gc where the machine leaves it little: an open-files limit far below the spill files
// of a store of many chunks, whether only the soft limit is low or the hard one too; a disk with no
// byte free, which is when a user runs gc; and the private folders killed runs left in $TMPDIR.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cli/Commands/SpaceWorkspaceFixture.h"
#include "core/Features/Cas/FileMetaCacheFile.h"
#include "tests/support/SmallDisk.h"

namespace kavel::test {
namespace {

class GcUnderLimitsEndToEndTest : public SpaceWorkspaceFixture {
protected:
    // The workspace on a tmpfs where one can be mounted: tens of thousands of files are made and
    // removed far quicker there than on a disk that discards every freed block.
    void SetUp() override {
        RunShell("mkdir -p " + Quote(m_root));
        m_disk.emplace("1g", m_root);
        SpaceWorkspaceFixture::SetUp();
    }
    // kavel with args, started from a shell that first runs limit (a ulimit line).
    RunResult KavelAfter(const std::string& limit, const std::vector<std::string>& args) const {
        RunOptions options = Opts();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        std::vector<std::string> line{"-c", limit + " && exec \"$0\" \"$@\"", KavelBinary()};
        line.insert(line.end(), args.begin(), args.end());
        return RunProgram("/bin/bash", line, options);
    }
    std::string ChunkCount() const {
        return RunShell("find " + Quote(Path(".kavel/store/cas")) + " -name '*.zst' | wc -l").out;
    }

    TempDir m_data;
    std::optional<SmallDisk> m_disk;
};

// The spill of a store of 20,000 chunks is spread over thousands of bucket files: gc works with the
// descriptors the limit leaves, collects the garbage and leaves a sound store.
TEST_F(GcUnderLimitsEndToEndTest, GcCollectsUnderALowOpenFilesLimit) {
    constexpr int kFiles = 20000;
    for (int i = 0; i < kFiles; ++i) WriteFile(Path("many/" + std::to_string(i)), "file " + std::to_string(i));
    struct Case {
        const char* name;
        const char* limit;
    };
    const Case cases[] = {
        {"a low soft limit under a high hard one", "ulimit -Sn 128"},
        {"a low hard limit", "ulimit -n 128"},
    };
    std::string previous = Save();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each save stores its own file.txt: deleting the snapshot before leaves that one chunk.
        const std::string current = Save();
        ASSERT_EQ(Kavel({"delete", previous}).exitCode, 0);
        previous = current;

        const RunResult r = KavelAfter(c.limit, {"gc"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("  Total     : " + std::to_string(kFiles + 2) + " objects, "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
        EXPECT_EQ(ChunkCount(), std::to_string(kFiles + 1) + "\n");
        EXPECT_FALSE(AnyCrashReport(m_data.Path()));
        EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
        const RunResult validate = KavelAfter(c.limit, {"validate", "@0"});
        EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    }
}

// A small ext4 file system with no blocks reserved for root (mkfs.ext4 -m 0) in an image file,
// loop-mounted on folder and unmounted at the end. Mounted() is false where that is not permitted.
class LoopDisk {
public:
    LoopDisk(const std::string& folder, const std::string& size) : m_folder(folder) {
        const std::string image = m_image / "disk.img";
        m_mounted = RunShell("truncate -s " + size + " '" + image + "' && mkfs.ext4 -q -m 0 '" + image +
                             "' && mount -o loop '" + image + "' '" + folder + "'")
                        .exitCode == 0;
    }
    ~LoopDisk() {
        if (m_mounted) RunShell("umount '" + m_folder + "' || umount -l '" + m_folder + "'");
    }
    bool Mounted() const { return m_mounted; }

private:
    TempDir m_image;
    std::string m_folder;
    bool m_mounted = false;
};

// gc with its own $TMPDIR.
class GcTemporaryFolderEndToEndTest : public SpaceWorkspaceFixture {
protected:
    RunResult Gc() const {
        RunOptions options = Opts();
        options.env["TMPDIR"] = m_tmp.Path();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        return RunKavel({"gc"}, options);
    }
    std::string PrivateFolders() const { return RunShell("ls -A " + Quote(m_tmp.Path())).out; }

    TempDir m_tmp;
    TempDir m_data;
};

class GcOnAFullDiskEndToEndTest : public GcTemporaryFolderEndToEndTest {
protected:
    void SetUp() override {
        RunShell("mkdir -p " + Quote(m_root));
        m_disk.emplace(m_root, "32M");
        if (!m_disk->Mounted()) GTEST_SKIP() << "needs permission to loop-mount an ext4 image";
        GcTemporaryFolderEndToEndTest::SetUp();
    }
    std::uint64_t FreeBytes() const {
        const std::string out = RunShell("stat -f -c '%a %S' " + Quote(m_root)).out;
        const std::size_t space = out.find(' ');
        return std::stoull(out.substr(0, space)) * std::stoull(out.substr(space + 1));
    }

    std::optional<LoopDisk> m_disk;
};

// With no byte free on the workspace's disk, gc spills in $TMPDIR, reads the manifest as it stands,
// removes the deleted snapshot's chunks and gives their room back; the cache it cannot keep in step
// goes with a warning, and the store stays sound.
TEST_F(GcOnAFullDiskEndToEndTest, GcCompletesAndFreesTheSpace) {
    WriteFile(Path("big.bin"), RandomBytes(4 << 20, 3));
    WriteFile(Path("small.txt"), "small");
    const std::string old = Save();
    RemoveTree(Path("big.bin"));
    Save();
    ASSERT_EQ(Kavel({"delete", old}).exitCode, 0);
    // Filled to the last block: large files first, then single blocks.
    RunShell("cd " + Quote(m_root) + " && mkdir fill && dd if=/dev/zero of=fill/big bs=1M 2>/dev/null; "
             "for i in $(seq 1 100000); do head -c 1024 /dev/zero > fill/k$i 2>/dev/null || break; done");
    ASSERT_EQ(FreeBytes(), 0u);

    const RunResult r = Gc();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The big file's chunks and the first save's file.txt.
    EXPECT_NE(r.out.find("  Garbage   : 5 objects, 4.0 MiB\n  Deleted   : 5 objects, 4.0 MiB\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(FileMetaCacheFile::RemovedOnFullDiskWarning(Path(".kavel/store/filemeta.db"))),
              std::string::npos)
        << r.err;
    EXPECT_GE(FreeBytes(), 4u << 20);
    EXPECT_FALSE(AnyCrashReport(m_data.Path()));
    EXPECT_FALSE(Exists(Path(".kavel/tmp/gc")));
    EXPECT_EQ(PrivateFolders(), "");
    const RunResult validate = Kavel({"validate", "@0"});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    const RunResult again = Gc();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("  Garbage   : 0 objects, 0.0 B\n"), std::string::npos) << again.out;
}

// A gc killed while its spill lay in $TMPDIR leaves its private folder there, with a lock no process
// holds any more: the next gc removes it, and leaves one whose maker still runs.
TEST_F(GcTemporaryFolderEndToEndTest, AKilledRunsPrivateFolderIsRemovedByTheNextGc) {
    const std::string old = Save();
    Save();
    ASSERT_EQ(Kavel({"delete", old}).exitCode, 0);
    {
        // No room in .kavel/tmp: the spill goes to $TMPDIR, and the run is killed as soon as its
        // private folder there stands.
        SmallDisk disk("4k", Path(".kavel/tmp"));
        if (!disk.Mounted()) GTEST_SKIP() << "needs permission to mount a tmpfs";
        RunOptions options = Opts();
        options.env["TMPDIR"] = m_tmp.Path();
        options.env["XDG_DATA_HOME"] = m_data.Path();
        options.env["LD_PRELOAD"] = KAVEL_FS_REFUSAL_SHIM;
        options.env["KAVEL_TEST_KILL_AT_RENAME"] = m_tmp / "kavel-tmp-";
        const RunResult killed = RunKavel({"gc"}, options);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    }
    const std::string abandoned = PrivateFolders();
    ASSERT_TRUE(abandoned.starts_with("kavel-tmp-")) << abandoned;

    // One whose maker still runs: its ".owner" is locked.
    const std::string held = "kavel-tmp-" + std::string(32, 'b');
    WriteFile(m_tmp / (held + "/gc/20260101_000000_" + std::string(32, '0') + "/reachable/reachable_000.txt"), "AB\n");
    WriteFile(m_tmp / (held + "/.owner"), "");
    const int lock = ::open((m_tmp / (held + "/.owner")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const RunResult r = Gc();
    ::close(lock);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Deleted   : 1 objects, "), std::string::npos) << r.out;
    EXPECT_EQ(PrivateFolders(), held + "\n");
}

} // namespace
} // namespace kavel::test
