#include "tests/support/OverlayMount.h"

#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

OverlayMount::OverlayMount(const std::string& lower, const std::string& scratch) : m_path(scratch + "/merged") {
    const std::string upper = Quote(scratch + "/upper");
    const std::string work = Quote(scratch + "/work");
    m_mounted = RunShell("mkdir -p " + upper + " " + work + " " + Quote(m_path) +
                         " && mount -t overlay overlay -o lowerdir=" + Quote(lower) + ",upperdir=" + upper +
                         ",workdir=" + work + ",redirect_dir=off " + Quote(m_path))
                    .exitCode == 0;
}

OverlayMount::~OverlayMount() {
    // A program killed with SIGKILL may release its files a moment after it was reaped: detached then.
    if (m_mounted) RunShell("umount " + Quote(m_path) + " || umount -l " + Quote(m_path));
}

} // namespace kavel::test
