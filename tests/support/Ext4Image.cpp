#include "tests/support/Ext4Image.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include <linux/types.h>

#include "tests/support/WorkspaceFixture.h"

// As the kernel's fs/ext4/ext4.h defines them (no installed header carries them).
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef EXT4_GOING_FLAGS_NOLOGFLUSH
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

namespace kavel::test {

int CutExt4(const std::string& mount) {
    const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    __u32 flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    const int result = ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

std::string Ext4Image::Unavailable() {
    static const std::string reason = [] () -> std::string {
        if (::geteuid() != 0) return "an ext4 image needs root to be mounted on a loop device";
        if (::access("/dev/loop-control", F_OK) != 0) return "this machine has no loop device (/dev/loop-control)";
        if (RunShell("command -v mkfs.ext4").exitCode != 0) return "mkfs.ext4 is not installed (Debian's e2fsprogs)";
        Ext4Image probe("16M");
        if (!probe.Mounted()) return "no ext4 image can be mounted here: " + probe.Failure();
        if (const int error = CutExt4(probe.Path()); error != 0) {
            return std::string("this kernel does not shut ext4 down (EXT4_IOC_SHUTDOWN): ") + std::strerror(error);
        }
        return {};
    }();
    return reason;
}

Ext4Image::Ext4Image(const std::string& size) : m_image(m_folder / "ext4.img"), m_mount(m_folder / "mnt") {
    // No lazy initialisation: its kernel thread would write to the image while tests cut it.
    const auto made = RunShell("mkdir -p " + Quote(m_mount) + " && truncate -s " + size + " " + Quote(m_image) +
                               " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + Quote(m_image));
    if (made.exitCode != 0) {
        m_failure = "mkfs.ext4: " + made.err + made.out;
        return;
    }
    Mount();
}

Ext4Image::~Ext4Image() {
    if (m_mounted) Unmount();
    if (m_mounted) RunShell("umount -l " + Quote(m_mount));
}

bool Ext4Image::Mount() {
    // data=ordered and delayed allocation are ext4's defaults; named, since a machine's defaults may
    // differ (mke2fs.conf, the kernel's command line).
    const auto mounted = RunShell("mount -t ext4 -o loop,data=ordered,delalloc " + Quote(m_image) + " " + Quote(m_mount));
    m_mounted = mounted.exitCode == 0;
    if (!m_mounted) m_failure = "mount: " + mounted.err + mounted.out;
    return m_mounted;
}

bool Ext4Image::Unmount() {
    // A program killed with SIGKILL may release its descriptors a moment after it was reaped: the
    // file system is busy until then. Tried until it is not, for at most a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto unmounted = RunShell("umount " + Quote(m_mount));
        if (unmounted.exitCode == 0) {
            m_mounted = false;
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            m_failure = "umount: " + unmounted.err + unmounted.out;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Ext4Image::Cut() {
    if (const int error = CutExt4(m_mount); error != 0) {
        m_failure = std::string("EXT4_IOC_SHUTDOWN: ") + std::strerror(error);
        return false;
    }
    return true;
}

bool Ext4Image::Remount() { return (!m_mounted || Unmount()) && Mount(); }

std::map<std::string, std::string> CutAtEnvironment(const std::string& mount, const std::string& cutAt) {
    return {{"LD_PRELOAD", KAVEL_FS_REFUSAL_SHIM}, {"KAVEL_TEST_CUT_AT", cutAt}, {"KAVEL_TEST_CUT_MOUNT", mount}};
}

void Ext4ImageTest::SetUp() {
    if (const std::string reason = Ext4Image::Unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    m_image.emplace();
    ASSERT_TRUE(m_image->Mounted()) << m_image->Failure();
}

} // namespace kavel::test
