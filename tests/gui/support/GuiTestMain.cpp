// The desktop test program: one QApplication on the offscreen platform for every test, the fonts of
// the tests' own fontconfig file, the en_US locale, UTC, a fresh XDG_DATA_HOME per test, and "kavel"
// resolved to the fake kavel script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "gui/Commands/KavelProgram.h"
#include "gui/Services/BackgroundTask.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

// Gives every test its own per-user data folder, removed after the test.
class FreshDataHome : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        m_dir = std::make_unique<kavel::test::TempDir>();
        setenv("XDG_DATA_HOME", m_dir->Path().c_str(), 1);
        kavel::gui::KavelProgram::SetOverride(kavel::gui::test::FakeKavelPath());
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        unsetenv("XDG_DATA_HOME");
        m_dir.reset();
    }

private:
    std::unique_ptr<kavel::test::TempDir> m_dir;
};

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Whatever fonts the machine has: the desktop program's drawings are compared pixel by pixel.
    setenv("FONTCONFIG_FILE", KAVEL_TEST_FONTCONFIG_FILE, 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    tzset();
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDataHome);
    const int code = RUN_ALL_TESTS();
    kavel::gui::FinishBackgroundWork();
    return code;
}
