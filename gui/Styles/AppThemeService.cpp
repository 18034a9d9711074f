/*
 * Turns a theme mode into colours for the running application and keeps the chosen mode in a small
 * JSON file. Loading and saving only touch that file; a caller makes a mode visible by passing it
 * to ApplyTheme. From there control runs through ApplyPalette, which picks one of the two fixed
 * tables, copies it into the shared Theme and then has the style sheet re-applied. Loading falls
 * back to Dark on trouble, while saving and applying let errors reach the caller.
 */
#include "gui/Styles/AppThemeService.h"

#include <QApplication>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

const AppThemeService::Palette& AppThemeService::DarkPalette() {
    // Both tables must list the same keys, because ApplyPalette overwrites only the keys it finds:
    // one present in a single table would keep its old colour after a switch. A new colour also
    // needs a larger array size in the header, since too many entries do not compile and too few
    // leave null pointers at the end.
    static const Palette palette = {{
        {"KavelBgColor", "#0B0C0E"},
        {"KavelSurfaceColor", "#111316"},
        {"KavelSurface2Color", "#1A2030"},
        {"KavelBorderColor", "#2A2F36"},
        {"KavelBorderSoftColor", "#1F2329"},
        {"KavelTextColor", "#E6E8EB"},
        {"KavelTextDimColor", "#B2B8C0"},
        {"KavelTextFaintColor", "#8D949E"},
        {"KavelAccentColor", "#4C8DFF"},
        {"KavelAccentSoftColor", "#2B5FD6"},
        {"KavelControlAccentColor", "#1A3268"},
        {"KavelHeaderHoverColor", "#171B22"},
        {"KavelHeaderActiveColor", "#13171D"},
        {"KavelMenuHoverColor", "#1C2430"},
        {"KavelMenuPressedColor", "#202A38"},
        {"KavelSideNavHoverColor", "#0D1630"},
        {"KavelSideNavHoverForegroundColor", "#5DA9FF"},
        {"KavelSideNavDangerHoverColor", "#241211"},
        {"KavelSideNavDangerHoverForegroundColor", "#FF6B5E"},
        {"KavelHeaderBadgeColor", "#0E1115"},
        {"KavelHeaderBadgeBorderColor", "#171B20"},
        {"KavelSecondarySelectionColor", "#3A2B6E"},
        {"KavelSecondarySubtleSelectionColor", "#1A2030"},
        {"KavelStatusSuccessColor", "#5DAE76"},
        {"KavelStatusFailureColor", "#D06A63"},
        {"KavelDiffBadgeBackgroundColor", "#12274C"},
        {"KavelDiffBadgeBorderColor", "#1D3A72"},
        {"KavelDiffBadgeTextColor", "#90B7FF"},
        {"KavelRaisedSurfaceColor", "#171A1E"},
        {"KavelOverlayPanelColor", "#0E1013"},
        {"KavelOverlayPanelBorderColor", "#3A414A"},
        {"KavelWarningBannerColor", "#2A1F10"},
        {"KavelWarningBorderColor", "#6A4B18"},
        {"KavelWarningTextColor", "#F3D7A6"},
        {"KavelTextDiffHoverOverlayColor", "#26B0B0B0"},
        {"KavelSelectionBlue", "#2B8CFF"},
    }};
    return palette;
}

const AppThemeService::Palette& AppThemeService::LightPalette() {
    static const Palette palette = {{
        {"KavelBgColor", "#D9DCE1"},
        {"KavelSurfaceColor", "#ECEEF1"},
        {"KavelSurface2Color", "#D1D6DE"},
        {"KavelBorderColor", "#A9B0BA"},
        {"KavelBorderSoftColor", "#C2C8D1"},
        {"KavelTextColor", "#1F2329"},
        {"KavelTextDimColor", "#4E5661"},
        {"KavelTextFaintColor", "#66707C"},
        {"KavelAccentColor", "#2768C8"},
        {"KavelAccentSoftColor", "#B9CBEA"},
        {"KavelControlAccentColor", "#AFC4E6"},
        {"KavelHeaderHoverColor", "#C8CDD5"},
        {"KavelHeaderActiveColor", "#DDE1E6"},
        {"KavelMenuHoverColor", "#CBD3DE"},
        {"KavelMenuPressedColor", "#BFC9D6"},
        {"KavelSideNavHoverColor", "#C8D5E8"},
        {"KavelSideNavHoverForegroundColor", "#1F5EAE"},
        {"KavelSideNavDangerHoverColor", "#E6C9C5"},
        {"KavelSideNavDangerHoverForegroundColor", "#A63C32"},
        {"KavelHeaderBadgeColor", "#F4F5F7"},
        {"KavelHeaderBadgeBorderColor", "#B5BCC6"},
        {"KavelSecondarySelectionColor", "#D0DBEA"},
        {"KavelSecondarySubtleSelectionColor", "#D0DBEA"},
        {"KavelStatusSuccessColor", "#287A45"},
        {"KavelStatusFailureColor", "#A94339"},
        {"KavelDiffBadgeBackgroundColor", "#D6E2F6"},
        {"KavelDiffBadgeBorderColor", "#9DB6DD"},
        {"KavelDiffBadgeTextColor", "#1F5EAE"},
        {"KavelRaisedSurfaceColor", "#F4F5F7"},
        {"KavelOverlayPanelColor", "#EEF0F3"},
        {"KavelOverlayPanelBorderColor", "#9EA7B3"},
        {"KavelWarningBannerColor", "#EFE2C3"},
        {"KavelWarningBorderColor", "#B18A34"},
        {"KavelWarningTextColor", "#6E4F12"},
        {"KavelTextDiffHoverOverlayColor", "#2A4B5563"},
        {"KavelSelectionBlue", "#2768C8"},
    }};
    return palette;
}

QString AppThemeService::ModeName(AppThemeMode mode) {
    switch (mode) {
    case AppThemeMode::System: return QStringLiteral("System");
    case AppThemeMode::Dark: return QStringLiteral("Dark");
    case AppThemeMode::Light: return QStringLiteral("Light");
    }
    // Reached only by a value cast from outside the enumeration; NormalizeThemeMode turns the
    // empty text into Dark.
    return {};
}

AppThemeMode AppThemeService::NormalizeThemeMode(const std::optional<QString>& text) {
    if (!text) return AppThemeMode::Dark;
    // Trimming and lower-casing tolerate text edited by hand: " LIGHT " becomes "light" and gives
    // Light, while "blue" ends at Dark.
    const QString word = text->trimmed().toLower();
    if (word == QLatin1String("system")) return AppThemeMode::System;
    if (word == QLatin1String("light")) return AppThemeMode::Light;
    return AppThemeMode::Dark;
}

QString AppThemeService::GetSettingsPath() {
    return QString::fromStdString(posix::UserDataDirectory()) + QStringLiteral("/gui_settings.json");
}

AppThemeMode AppThemeService::LoadThemeMode() {
    // No exception leaves this method: a path lookup, stat or read that throws ends in the same
    // Dark as a missing file.
    try {
        const std::string path = GetSettingsPath().toStdString();
        const auto status = posix::Stat(path);
        if (!status || status->kind != posix::FileKind::Regular) return AppThemeMode::Dark;
        const std::string bytes = posix::ReadAllText(path);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) return AppThemeMode::Dark;
        const QJsonValue theme = document.object().value(QStringLiteral("theme"));
        // A missing member is undefined and {"theme": 2} holds a number; both stop here instead of
        // being read as text.
        if (!theme.isString()) return AppThemeMode::Dark;
        return NormalizeThemeMode(theme.toString());
    } catch (...) {
        return AppThemeMode::Dark;
    }
}

void AppThemeService::SaveThemeMode(AppThemeMode mode) {
    // The trip through the name and back maps an undefined value to Dark, so the file gets one of
    // the three known words.
    const AppThemeMode normalized = NormalizeThemeMode(ModeName(mode));
    const std::string path = GetSettingsPath().toStdString();
    posix::MakeDirectories(posix::UserDataDirectory());
    const std::string content =
        "{\r\n  \"theme\": \"" + ModeName(normalized).toLower().toStdString() + "\"\r\n}";
    // The temporary file lies beside the target, so the rename stays within one directory and
    // swaps the whole file in one step. An error before the rename leaves the old settings as they
    // were.
    const std::string temp = path + ".tmp";
    {
        posix::UniqueFd fd = posix::OpenFile(temp, posix::OpenMode::CreateOrTruncate, 0644, posix::FollowLinks::No);
        posix::WriteAll(fd.Get(), content.data(), content.size(), temp);
        // The bytes go to disk before the rename; otherwise a crash could leave the final name on
        // an incomplete file.
        posix::Fsync(fd.Get(), temp);
    }
    posix::RenameReplace(temp, path);
}

void AppThemeService::ApplyTheme(QApplication* app, AppThemeMode mode) {
    if (app == nullptr) throw ArgumentNullError("app");
    ApplyPalette(app, NormalizeThemeMode(ModeName(mode)));
}

void AppThemeService::ApplyPalette(QApplication* app, AppThemeMode mode) {
    if (app == nullptr) throw ArgumentNullError("app");
    Theme& theme = Theme::Instance();
    bool light = mode == AppThemeMode::Light;
    if (mode == AppThemeMode::System) {
        // Qt has no colour-scheme query here: the platform's own window colour decides, read from
        // the palette it gave before ours replaced it.
        theme.capturePlatformPalette(QApplication::palette());
        // Lightness runs from 0 to 255 and 128 splits it in the middle: a window colour of #F0F0F0
        // gives 240 and the light palette, #202020 gives 32 and the dark one.
        light = theme.platformPalette().color(QPalette::Window).lightness() >= 128;
    }
    const Palette& palette = light ? LightPalette() : DarkPalette();
    for (const auto& entry : palette) {
        // Eight-digit values carry alpha first: #26B0B0B0 is a grey with alpha 38 of 255, about 15
        // percent.
        theme.setColor(QLatin1String(entry.Key), QColor(QLatin1String(entry.Value)));
    }
    theme.setDark(!light);
    theme.applyToApplication();
}

} // namespace kavel::gui
