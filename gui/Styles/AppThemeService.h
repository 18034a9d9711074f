#pragma once
// The user's theme mode (System, Dark, Light) kept in "<user data>/gui_settings.json", and the two
// fixed palettes applied to the running application through Theme.

#include <QString>
#include <array>
#include <optional>

class QApplication;

namespace kavel::gui {

enum class AppThemeMode { System = 0, Dark = 1, Light = 2 };

class AppThemeService {
public:
    struct ThemeColor {
        const char* Key;
        const char* Value;  // "#RRGGBB" or "#AARRGGBB"
    };
    using Palette = std::array<ThemeColor, 36>;

    static const Palette& DarkPalette();
    static const Palette& LightPalette();

    // The saved mode; Dark when the file is missing, unreadable, malformed or holds no text "theme".
    static AppThemeMode LoadThemeMode();
    // Writes {"theme": "<mode>"} through "<file>.tmp" moved over the file; errors reach the caller.
    static void SaveThemeMode(AppThemeMode mode);
    // Sets the variant and applies the palette of mode; app must not be null.
    static void ApplyTheme(QApplication* app, AppThemeMode mode);
    // None gives Dark; trimmed, lower-cased "system" and "light" give those modes, anything else Dark.
    static AppThemeMode NormalizeThemeMode(const std::optional<QString>& text);
    static QString GetSettingsPath();
    // Copies the palette of mode into the theme (System: light when the platform's own window colour
    // is light) and re-applies the style sheet.
    static void ApplyPalette(QApplication* app, AppThemeMode mode);
    // "System", "Dark", "Light"; an undefined value gives an empty text.
    static QString ModeName(AppThemeMode mode);
};

} // namespace kavel::gui
