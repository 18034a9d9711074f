/*
 * Checks how the dark, light and system modes are stored, turned into colours and brushes, and
 * painted. The settings tests write or save the file in the user data directory and read the
 * result back; the palette tests switch the mode and then query the one shared Theme instance.
 * That instance outlives a single test, so the fixture returns to the dark mode afterwards, and
 * the platform palette test also puts back the palette it replaced. The last test ties the style
 * sheet template to the keys the theme knows.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QPalette>

#include "core/Common/Posix/Posix.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/Theme.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui {
namespace {

using test::ApplyMode;
using test::ThemeColor;

class ThemeTest : public ::testing::Test {
protected:
    void TearDown() override { ApplyMode(AppThemeMode::Dark); }
    static void WriteSettings(const std::string& text) {
        posix::MakeDirectories(posix::UserDataDirectory());
        kavel::test::WriteFile(AppThemeService::GetSettingsPath().toStdString(), text);
    }
};

TEST_F(ThemeTest, LoadThemeModeReadsOnlyATextThemeMember) {
    // This check has to come before the loop, whose first case leaves a settings file behind.
    EXPECT_EQ(AppThemeService::LoadThemeMode(), AppThemeMode::Dark);  // no file
    // Letter case and outer blanks are ignored, so " LIGHT " still gives Light. An unknown name, a
    // number, an array at the root, malformed text and an empty file fall back to Dark.
    const std::pair<const char*, AppThemeMode> cases[] = {
        {R"({"theme":" LIGHT "})", AppThemeMode::Light},
        {R"({"theme":"Dark"})", AppThemeMode::Dark},
        {R"({"theme":"system"})", AppThemeMode::System},
        {R"({"theme":"sepia"})", AppThemeMode::Dark},
        {R"({"theme":2})", AppThemeMode::Dark},
        {R"(["light"])", AppThemeMode::Dark},
        {R"({"theme":"light",})", AppThemeMode::Dark},  // trailing comma: malformed
        {"", AppThemeMode::Dark},
    };
    for (const auto& [text, mode] : cases) {
        WriteSettings(text);
        EXPECT_EQ(AppThemeService::LoadThemeMode(), mode) << text;
    }
}

TEST_F(ThemeTest, SaveThemeModeWritesTheExactFileAndLeavesNoTemporary) {
    // Two saves in a row make the second one replace an existing file.
    AppThemeService::SaveThemeMode(AppThemeMode::Dark);
    AppThemeService::SaveThemeMode(AppThemeMode::Light);
    const std::string path = AppThemeService::GetSettingsPath().toStdString();
    EXPECT_EQ(kavel::test::ReadFile(path), "{\r\n  \"theme\": \"light\"\r\n}");
    EXPECT_FALSE(posix::Lstat(path + ".tmp").has_value());
    // The cast value matches none of the modes used here and is stored as dark. That text is one
    // character shorter than the light one, so a write that did not truncate would leave a second
    // closing brace.
    AppThemeService::SaveThemeMode(static_cast<AppThemeMode>(7));
    EXPECT_EQ(kavel::test::ReadFile(path), "{\r\n  \"theme\": \"dark\"\r\n}");
    EXPECT_EQ(AppThemeService::LoadThemeMode(), AppThemeMode::Dark);
}

TEST_F(ThemeTest, LightPaletteValuesAndBrushes) {
    ApplyMode(AppThemeMode::Light);
    const Theme& theme = Theme::Instance();
    EXPECT_FALSE(theme.isDark());
    EXPECT_EQ(ThemeColor("KavelTextColor"), QColor(0x1F, 0x23, 0x29));
    const QColor overlay = ThemeColor("KavelTextDiffHoverOverlayColor");
    EXPECT_EQ(overlay.alpha(), 0x2A);
    // rgb() reports an opaque alpha in its top byte, so the mask leaves just the three colour
    // bytes to compare.
    EXPECT_EQ(overlay.rgb() & 0xFFFFFF, 0x4B5563u);
    // Adding or removing a brush key means changing this count too.
    EXPECT_EQ(Theme::BrushKeys().size(), 56);
    // 0x00FFFFFF is white with alpha 0, which paints nothing. These brushes do not follow the
    // mode: the item background is checked again after the switch to Dark.
    for (const char* fixed : {"MenuFlyoutPresenterBorderBrush", "MenuFlyoutItemBackground",
                              "MenuFlyoutItemBackgroundDisabled"}) {
        EXPECT_EQ(theme.brush(QLatin1String(fixed)).color().rgba(), 0x00FFFFFFu) << fixed;
    }
    EXPECT_EQ(theme.brush(QStringLiteral("MenuFlyoutPresenterBackground")).color(), ThemeColor("KavelHeaderActiveColor"));
    ApplyMode(AppThemeMode::Dark);
    EXPECT_EQ(theme.brush(QStringLiteral("KavelBgBrush")).color(), QColor(0x0B, 0x0C, 0x0E));
    EXPECT_EQ(theme.brush(QStringLiteral("MenuFlyoutItemBackground")).color().rgba(), 0x00FFFFFFu);
}

TEST_F(ThemeTest, ABrushWithoutItsColourPaintsNothingUntilTheColourReturns) {
    ApplyMode(AppThemeMode::Dark);
    Theme& theme = Theme::Instance();
    // The brush is looked up again after each change to its colour, and it follows at once without
    // a new ApplyMode. An unknown brush name gives the same empty brush as a missing colour.
    theme.removeColor(QStringLiteral("KavelBgColor"));
    EXPECT_EQ(theme.brush(QStringLiteral("KavelBgBrush")).style(), Qt::NoBrush);
    EXPECT_EQ(theme.brush(QStringLiteral("NoSuchBrush")).style(), Qt::NoBrush);
    theme.setColor(QStringLiteral("KavelBgColor"), QColor(1, 2, 3));
    EXPECT_EQ(theme.brush(QStringLiteral("KavelBgBrush")).color(), QColor(1, 2, 3));
}

TEST_F(ThemeTest, AnOpenWindowRepaintsWithoutReopening) {
    ApplyMode(AppThemeMode::Dark);
    QDialog window;
    window.resize(120, 80);
    window.show();
    int changes = 0;
    // Connected after the first ApplyMode, so the counter sees the switch to Light alone. The
    // window is the context object, which ends the connection together with it.
    QObject::connect(&Theme::Instance(), &Theme::changed, &window, [&] { ++changes; });
    EXPECT_EQ(test::PixelAt(test::Grab(&window), 60, 40), QColor(0x0B, 0x0C, 0x0E));
    ApplyMode(AppThemeMode::Light);
    EXPECT_EQ(test::PixelAt(test::Grab(&window), 60, 40), QColor(0xD9, 0xDC, 0xE1));
    EXPECT_EQ(changes, 1);
}

TEST_F(ThemeTest, SystemFollowsThePlatformPaletteCapturedBeforeOurs) {
    Theme& theme = Theme::Instance();
    const QPalette previous = theme.platformPalette();
    QPalette light, dark;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    for (const auto& [platform, expectDark] : {std::pair{light, false}, std::pair{dark, true}}) {
        theme.setPlatformPalette(platform);
        // Dark first puts our dark colours into the application palette; System must not read them.
        ApplyMode(AppThemeMode::Dark);
        // The application palette now holds our dark colours, and this later capture must not
        // replace the palette set above. In the light case, accepting it would make System come
        // out dark.
        theme.capturePlatformPalette(QApplication::palette());
        ApplyMode(AppThemeMode::System);
        EXPECT_EQ(theme.isDark(), expectDark);
        EXPECT_EQ(ThemeColor("KavelBgColor"), expectDark ? QColor(0x0B, 0x0C, 0x0E) : QColor(0xD9, 0xDC, 0xE1));
    }
    theme.setPlatformPalette(previous);
}

TEST_F(ThemeTest, StyleSheetPlaceholdersAreAllKnown) {
    ApplyMode(AppThemeMode::Dark);
    const QString source = Theme::StyleSheetTemplate();
    ASSERT_FALSE(source.isEmpty());
    qsizetype i = 0;
    while ((i = source.indexOf(QLatin1Char('@'), i)) >= 0) {
        const qsizetype close = source.indexOf(QLatin1Char('@'), i + 1);
        // Without a closing mark indexOf gives -1, and the test stops here before that value is
        // used as a length.
        ASSERT_GT(close, i);
        const QString key = source.mid(i + 1, close - i - 1);
        // "Chevron." is eight characters long, and what follows it must name a colour. "Font."
        // keys are accepted by their prefix alone, without a lookup.
        const QString colorKey = key.startsWith(QLatin1String("Chevron.")) ? key.mid(8) : key;
        const bool known = key.startsWith(QLatin1String("Font.")) || Theme::BrushKeys().contains(key) ||
                           Theme::Instance().hasColor(colorKey);
        EXPECT_TRUE(known) << key.toStdString();
        i = close + 1;
    }
    EXPECT_FALSE(Theme::Instance().renderStyleSheet().contains(QLatin1Char('@')));
}

} // namespace
} // namespace kavel::gui
