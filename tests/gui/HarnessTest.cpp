// The desktop test harness itself: the fake kavel script and the per-test environment.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QLocale>
#include <cstdlib>

#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::ReadFile;
using kavel::test::RunOptions;
using kavel::test::RunProgram;
using kavel::test::TempDir;

TEST(HarnessTest, EveryTestHasItsOwnDataFolderLocaleAndZone) {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    EXPECT_TRUE(kavel::test::Exists(dataHome));
    EXPECT_EQ(QLocale().name(), "en_US");
    EXPECT_STREQ(std::getenv("TZ"), "UTC");
    EXPECT_EQ(KavelProgram::Resolve(), FakeKavelPath());
}

// The tests draw only with the embedded Geist fonts and those of fonts-dejavu-core, whatever fonts
// the machine has (its Noto fonts would change what a right-to-left line is drawn with).
TEST(HarnessTest, OnlyTheTestsOwnFontsAreSeen) {
    const QStringList generic = {"Monospace", "Sans Serif", "Serif"};
    for (const QString& family : QFontDatabase::families()) {
        EXPECT_TRUE(family.startsWith("Geist") || family.startsWith("DejaVu") || generic.contains(family))
            << family.toStdString();
    }
}

TEST(HarnessTest, FakeKavelLogsPrintsAndExits) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.Path();
    options.env = {{"FAKE_KAVEL_LOG", dir / "log"},
                   {"FAKE_KAVEL_STDOUT", "out1\\nout2\\n"},
                   {"FAKE_KAVEL_STDERR", "err\\n"},
                   {"FAKE_KAVEL_EXIT", "3"}};
    auto r = RunProgram(FakeKavelPath().toStdString(), {"save", "a b", ""}, options);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out1\nout2\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(ReadFile(dir / "log"), "cwd=" + dir.Path() + "\narg=save\narg=a b\narg=\n");
}

TEST(HarnessTest, FakeKavelAnswersCancel) {
    RunOptions options;
    options.env = {{"FAKE_KAVEL_MODE", "wait-cancel"}};
    options.stdinText = "other\ncancel\n";
    auto r = RunProgram(FakeKavelPath().toStdString(), {}, options);
    EXPECT_EQ(r.exitCode, 130);
    EXPECT_EQ(r.out, "Canceled.\n");
}

} // namespace
} // namespace kavel::gui::test
