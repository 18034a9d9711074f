#include "tests/support/ReadOnlyBind.h"

namespace kavel::test {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

} // namespace

ReadOnlyBind::ReadOnlyBind(const std::string& source) {
    if (RunShell("mount --bind " + Quoted(source) + " " + Quoted(m_point.Path())).exitCode != 0) return;
    if (RunShell("mount -o remount,bind,ro " + Quoted(m_point.Path())).exitCode != 0) {
        RunShell("umount " + Quoted(m_point.Path()));
        return;
    }
    m_mounted = true;
}

ReadOnlyBind::~ReadOnlyBind() {
    if (m_mounted) RunShell("umount " + Quoted(m_point.Path()));
}

} // namespace kavel::test
