#pragma once
// A real power cut for end-to-end tests: a small ext4 file system in an image file in a temporary
// folder, made with mkfs.ext4 and mounted on a loop device at a temporary folder. Cut() shuts the
// file system down as a power loss would (what xfstests does: nothing not yet committed to the
// journal survives, and every later call on it fails); Remount() unmounts it and mounts it again,
// so its journal replays and what a machine would find after the power came back is there. The
// destructor unmounts it and removes the image.
//
// Unavailable() says why the machine cannot do it (not root, no loop device, no mkfs.ext4, no
// ext4), for GTEST_SKIP() << reason; empty where it can.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace kavel::test {

class Ext4Image {
public:
    // size as truncate takes it ("256M").
    explicit Ext4Image(const std::string& size = "256M");
    ~Ext4Image();
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    // Why no image can be made and mounted here; empty where one can (tried once per process).
    static std::string Unavailable();

    // Whether the file system is mounted at Path().
    bool Mounted() const { return m_mounted; }
    // Why it is not, where it is not.
    const std::string& Failure() const { return m_failure; }
    const std::string& Path() const { return m_mount; }
    std::string operator/(const std::string& relative) const { return m_mount + "/" + relative; }

    // Shuts the mounted file system down without flushing its journal (EXT4_IOC_SHUTDOWN with
    // EXT4_GOING_FLAGS_NOLOGFLUSH on its root); false, with Failure() set, where that is refused.
    bool Cut();
    // Unmounts the file system (waiting for a killed program's last descriptors to go) and mounts it
    // again; false, with Failure() set, where either fails.
    bool Remount();

private:
    bool Mount();
    bool Unmount();

    TempDir m_folder;     // holds the image and the mount point
    std::string m_image;
    std::string m_mount;
    bool m_mounted = false;
    std::string m_failure;
};

// Shuts down the ext4 file system mounted at mount as a power loss would; 0 or the errno of the
// refusal. The shim does the same (KAVEL_TEST_CUT_AT) without this library.
int CutExt4(const std::string& mount);

// The environment of a run whose power the shim cuts right after its Nth call of a kind (cutAt
// "<kind>:<N>", as KAVEL_TEST_CUT_AT takes it: "rename:3", "fsync:8") on the image mounted at mount.
std::map<std::string, std::string> CutAtEnvironment(const std::string& mount, const std::string& cutAt);

// A test with an image of its own, mounted before its body runs; skipped, with the reason, where the
// machine cannot make one. A fixture that derives from it and sets up more returns when IsSkipped().
class Ext4ImageTest : public ::testing::Test {
protected:
    void SetUp() override;

    std::optional<Ext4Image> m_image;
};

} // namespace kavel::test
