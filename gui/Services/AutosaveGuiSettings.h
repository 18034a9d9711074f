#pragma once
// The autosave choices of one workspace, kept in <workspace>/.kavel/autosave_setting.json (legacy
// name .kavel/gui.json, moved on load and removed after a save):
//   { "autosave": { "enabled", "intervalMinutes", "autoNoteEnabled", "scanMode", "detail" } }
// written as UTF-8 without byte-order mark, indented by two spaces, CR LF line ends, no line end
// after the closing brace.

#include <QString>
#include <optional>

#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

struct AutosaveGuiSettings {
    bool Enabled = false;
    int IntervalMinutes = 1;         // 1, 3, 5, 10, 15, 30 or 60
    bool AutoNoteEnabled = true;
    QString ScanMode = QStringLiteral("default");  // "default" or "full"
    QString Detail = QStringLiteral("standard");   // "standard" or "detail"

    bool operator==(const AutosaveGuiSettings&) const = default;

    static AutosaveGuiSettings CreateDefault() { return {}; }
    AutosaveGuiSettings CloneNormalized() const;

    // The largest allowed value not above minutes; 1 below 3.
    static int NormalizeIntervalMinutes(int minutes);
    // "full" for "full" (trimmed, any case), else "default".
    static QString NormalizeScanMode(const QString& text);
    // "detail" for "detail" (trimmed, any case), else "standard".
    static QString NormalizeDetail(const QString& text);
};

class AutosaveGuiSettingsService {
public:
    explicit AutosaveGuiSettingsService(const KavelGuiPathService* paths);

    // Never fails: the defaults whenever the settings cannot be read.
    AutosaveGuiSettings Load(const QString& workspaceRoot) const;
    // Writes the normalised settings (the defaults when none are given); nothing when the folder is
    // not an initialised workspace. Write errors, and symbolic links below the workspace root,
    // raise.
    void Save(const QString& workspaceRoot, const std::optional<AutosaveGuiSettings>& settings) const;

    static QString GetSettingsPath(const QString& root);
    static QString GetLegacySettingsPath(const QString& root);
    static QString ResolveSettingsPath(const QString& root);
    static void TryMigrateLegacySettingsPath(const QString& root) noexcept;
    static void DeleteLegacySettingsPath(const QString& root) noexcept;
    static bool WorkspaceLooksInitialized(const QString& root);

    // The file's text for settings (already normalised).
    static QByteArray ToJson(const AutosaveGuiSettings& settings);

private:
    const KavelGuiPathService* m_paths;
};

} // namespace kavel::gui
