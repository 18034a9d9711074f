#pragma once
// Helpers of the shell tests: applying a theme mode to the test application and sampling pixels of
// grabbed widgets.

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "gui/App.h"
#include "gui/Styles/AppThemeService.h"
#include "gui/Styles/Theme.h"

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

} // namespace kavel::gui::test
