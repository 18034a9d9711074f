#pragma once
// Helpers of the shell tests: applying a theme mode to the test application and sampling pixels of
// grabbed widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>
#include <cstdlib>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "gui/App.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/Theme.h"
#include "tests/gui/support/GuiTestSupport.h"

namespace kavel::gui::test {

inline void ApplyMode(AppThemeMode mode) {
    App::LoadFonts();
    AppThemeService::ApplyTheme(qApp, mode);
}

inline QColor ThemeColor(const char* key) { return Theme::Instance().color(QLatin1String(key)); }

inline QImage Grab(QWidget* widget) { return widget->grab().toImage(); }

// The colour at a point of a grab, in device-independent coordinates.
inline QColor PixelAt(const QImage& image, int x, int y) {
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

// Writes image to $KAVEL_SCREENSHOT_DIR as "<name>-<dark|light>.png" when that is set (scripts/screenshots).
inline void SaveScreenshot(const QImage& image, const QString& name) {
    if (const char* folder = std::getenv("KAVEL_SCREENSHOT_DIR")) {
        const QString theme = Theme::Instance().isDark() ? QStringLiteral("dark") : QStringLiteral("light");
        QDir().mkpath(QString::fromLocal8Bit(folder));
        image.save(QString::fromLocal8Bit(folder) + "/" + name + "-" + theme + ".png");
    }
}

// Shows window, grabs it and checks its size and that the grab is not one flat colour (empty: that
// it is); writes the grab to $KAVEL_SCREENSHOT_DIR as "<name>-<dark|light>.png" when that is set
// (scripts/screenshots).
inline QImage CheckGrab(QWidget* window, const QString& name, QSize size, bool empty = false) {
    window->show();
    QTest::qWait(30);
    EXPECT_EQ(window->size(), size) << name.toStdString();
    const QImage image = Grab(window);
    EXPECT_FALSE(image.isNull()) << name.toStdString();
    if (image.isNull()) return image;
    const QColor background = PixelAt(image, 2, 2);
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; y += 3) {
        for (int x = 0; x < image.width() && !drawn; x += 3) drawn = image.pixelColor(x, y) != background;
    }
    EXPECT_NE(drawn, empty) << name.toStdString();
    SaveScreenshot(image, name);
    return image;
}

// A workspace made by the real kavel, with the theme of the test's parameter applied (and the dark
// theme again afterwards): the fixture of the window grabs over a workspace.
class ThemedWorkspaceTest : public GuiWorkspaceFixture, public ::testing::WithParamInterface<AppThemeMode> {
protected:
    void SetUp() override {
        GuiWorkspaceFixture::SetUp();
        ApplyMode(GetParam());
    }
    void TearDown() override {
        ApplyMode(AppThemeMode::Dark);
        GuiWorkspaceFixture::TearDown();
    }
};

} // namespace kavel::gui::test
