/*
 * Switches which program "kavel" resolves to around each workspace test, and counts open
 * descriptors through the links in /proc/self/fd.
 */
#include "tests/gui/support/GuiTestSupport.h"

#include <filesystem>

namespace kavel::gui::test {

QString FakeKavelPath() { return QStringLiteral(KAVEL_FAKE_KAVEL); }

QString RealKavelPath() { return QString::fromStdString(kavel::test::KavelBinary()); }

void GuiWorkspaceFixture::SetUp() {
    kavel::test::WorkspaceFixture::SetUp();
    KavelProgram::SetOverride(RealKavelPath());
}

void GuiWorkspaceFixture::TearDown() { KavelProgram::SetOverride(FakeKavelPath()); }

void GuiWorkspaceFixture::Put(const std::string& relative, const std::string& bytes) const {
    kavel::test::WriteFile(m_ws / relative, bytes);
}

int OpenDescriptorsUnder(const std::string& folder) {
    int count = 0;
    std::error_code ec;
    // The links hold resolved paths, so the folder is resolved too. The closing slash keeps
    // siblings out: for /tmp/a, a file in /tmp/ab is not counted.
    const std::string prefix = std::filesystem::weakly_canonical(folder, ec).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor whose link cannot be read is skipped, and the count goes on.
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

} // namespace kavel::gui::test
