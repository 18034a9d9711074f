/*
 * Sets the append-only flag through a shell when constructed and clears it on destruction only if
 * setting it succeeded.
 */
#include "tests/support/AppendOnlyFolder.h"

#include "tests/support/TestSupport.h"
#include "tests/support/WorkspaceFixture.h"

namespace kavel::test {

AppendOnlyFolder::AppendOnlyFolder(std::string path) : m_path(std::move(path)) {
    m_set = RunShell("chattr +a " + Quote(m_path)).exitCode == 0;
}

AppendOnlyFolder::~AppendOnlyFolder() {
    if (m_set) RunShell("chattr -a " + Quote(m_path));
}

} // namespace kavel::test
