#include "tests/support/SmallDisk.h"

namespace kavel::test {

SmallDisk::SmallDisk(const std::string& size) : m_folder(std::in_place) {
    m_path = m_folder->Path();
    m_mounted = RunShell("mount -t tmpfs -o size=" + size + " tmpfs '" + m_path + "'").exitCode == 0;
}

SmallDisk::SmallDisk(const std::string& size, const std::string& folder) : m_path(folder) {
    m_mounted = RunShell("mount -t tmpfs -o size=" + size + " tmpfs '" + m_path + "'").exitCode == 0;
}

SmallDisk::~SmallDisk() {
    // A program killed with SIGKILL may release its files on the disk a moment after it was reaped,
    // which keeps the disk busy: it is detached then.
    if (m_mounted) RunShell("umount '" + m_path + "' || umount -l '" + m_path + "'");
}

} // namespace kavel::test
