#include "tests/support/ReadOnlyBind.h"

namespace kavel::test {

ReadOnlyBind::ReadOnlyBind(const std::string& folder) {
    const std::string view = "'" + m_view.Path() + "'";
    m_bound = RunShell("mount --bind '" + folder + "' " + view).exitCode == 0;
    m_mounted = m_bound && RunShell("mount -o remount,ro,bind " + view).exitCode == 0;
}

ReadOnlyBind::~ReadOnlyBind() {
    // A descriptor still open on the view (SQLite keeps a closed connection's one while another
    // connection of the process locks the same file) would keep it mounted: it is detached then.
    const std::string view = "'" + m_view.Path() + "'";
    if (m_bound) RunShell("umount " + view + " || umount -l " + view);
}

} // namespace kavel::test
