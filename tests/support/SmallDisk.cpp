#include "tests/support/SmallDisk.h"

namespace kavel::test {

SmallDisk::SmallDisk(const std::string& size)
    : m_mounted(RunShell("mount -t tmpfs -o size=" + size + " tmpfs '" + m_folder.Path() + "'").exitCode == 0) {}

SmallDisk::~SmallDisk() {
    if (m_mounted) RunShell("umount '" + m_folder.Path() + "'");
}

} // namespace kavel::test
