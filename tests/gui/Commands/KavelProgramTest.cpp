/*
 * Checks which names count as the kavel program and where the GUI finds it. The lookup test clears
 * the override and plants a misleading PATH, so the answer has to come from the test program's own
 * folder.
 */
#include "gui/Commands/KavelProgram.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

// Swaps PATH for the length of a scope; the destructor puts the old value back even when an
// assertion leaves the test early.
class PathScope {
public:
    explicit PathScope(const QString& value) : m_old(qgetenv("PATH")) { qputenv("PATH", value.toUtf8()); }
    ~PathScope() { qputenv("PATH", m_old); }

private:
    QByteArray m_old;
};

TEST(KavelProgramTest, KavelNamesIgnoreAsciiCase) {
    for (const char* name : {"kavel", "KAVEL", "Kavel.EXE", "kavel.exe"}) EXPECT_TRUE(KavelProgram::IsKavelName(name)) << name;
    for (const char* name : {"kavelx", "./kavel", "", "kavel.sh"}) EXPECT_FALSE(KavelProgram::IsKavelName(name)) << name;
}

TEST(KavelProgramTest, ResolvesBesideTheProgramNeverThroughTheWorkingFolder) {
    KavelProgramScope noOverride(QString{});
    KavelProgram::SetOverride({});
    // The empty first entry, the dot and "relative" all depend on the working folder, so a hit
    // through them would not be a fixed place.
    PathScope path(QStringLiteral(":.:relative:/nonexistent"));
    const QString resolved = KavelProgram::Resolve();
    EXPECT_TRUE(QDir::isAbsolutePath(resolved)) << resolved.toStdString();
    // The test program lives in <build>/tests, so the build tree's cli/kavel is found.
    EXPECT_EQ(resolved, QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../cli/kavel"));
}

} // namespace
} // namespace kavel::gui::test
