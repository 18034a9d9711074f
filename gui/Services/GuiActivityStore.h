#pragma once
// The desktop program's view of a workspace's activity log: a read-only reader of
// .kavel/activity/activity.db that classifies the log's condition, and the store of
// .kavel/activity/settings.json that reads the settings and switches "enabled". The settings
// parser and its ranges are kavel's own (ActivitySettings).

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

#include "core/Features/Activity/ActivitySettings.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

using GuiActivitySettings = ActivitySettings;

enum class GuiActivityReadState : std::int32_t {
    Ready = 0,
    NoWorkspace = 1,
    NoData = 2,
    NoDatabase = 3,
    Unsupported = 4,
    Busy = 5,
    SettingsBroken = 6,
    ReadError = 7,
};

struct GuiActivitySettingsLoadResult {
    GuiActivitySettings Settings;
    QString SettingsPath;
    GuiActivityReadState State = GuiActivityReadState::Ready;
    std::optional<QString> Message;
};

struct GuiActivitySettingsUpdateResult {
    QString SettingsPath;
    std::optional<QString> Message;
    GuiActivityReadState State = GuiActivityReadState::Ready;
    bool Succeeded = false;
    GuiActivitySettings Settings;
};

struct GuiActivityStatus {
    QString WorkspaceRoot;
    QString ActivityRoot;
    QString DatabasePath;
    QString SettingsPath;
    bool Enabled = false;
    std::int64_t Entries = 0;
    std::int64_t DatabaseBytes = 0;
    QString HeadId;
    QString HeadHash;
    QString RetainedFromId;
    QString RetainedFromPrevHash;
    std::int64_t PrunedUntilUtcTicks = 0;
    GuiActivitySettings Settings;
    GuiActivityReadState State = GuiActivityReadState::Ready;
    std::optional<QString> Message;

    bool HasPrunedPrefix() const { return !RetainedFromId.trimmed().isEmpty() || PrunedUntilUtcTicks > 0; }
};

struct GuiActivityEntry {
    QString Id;
    QString ShortId;
    std::int64_t DisplayIndex = 0;
    std::int64_t StartedUtcTicks = 0;
    std::int64_t EndedUtcTicks = 0;
    std::int64_t DurationMs = 0;
    QString CommandLine;
    QString Result;
    std::int32_t ExitCode = 0;
    std::optional<QString> ErrorMessage;
    QString PrevHash;
    QString EntryHash;

    bool IsSuccess() const { return Result.compare(QLatin1String("success"), Qt::CaseInsensitive) == 0; }
    bool IsFailed() const {
        return Result.compare(QLatin1String("failed"), Qt::CaseInsensitive) == 0 ||
               Result.compare(QLatin1String("fatal"), Qt::CaseInsensitive) == 0;
    }
    bool IsCanceled() const { return Result.compare(QLatin1String("canceled"), Qt::CaseInsensitive) == 0; }
    bool operator==(const GuiActivityEntry&) const = default;
};

class IGuiActivityStore {
public:
    virtual ~IGuiActivityStore() = default;
    virtual GuiActivityStatus LoadStatus(const QString& workspace) const = 0;
    // Entries newest first; a negative skip raises ArgumentOutOfRangeError "skip must be >= 0.".
    virtual QList<GuiActivityEntry> ListEntries(const QString& workspace, int skip, int limit) const = 0;
};

class IGuiActivitySettingsStore {
public:
    virtual ~IGuiActivitySettingsStore() = default;
    virtual GuiActivitySettingsLoadResult Load(const QString& workspace) const = 0;
    virtual GuiActivitySettingsUpdateResult SetEnabled(const QString& workspace, bool enabled) const = 0;
};

class SqliteGuiActivityStore final : public IGuiActivityStore {
public:
    explicit SqliteGuiActivityStore(const KavelGuiPathService* paths);
    GuiActivityStatus LoadStatus(const QString& workspace) const override;
    QList<GuiActivityEntry> ListEntries(const QString& workspace, int skip, int limit) const override;

    // The id without '-', cut to n characters; empty for n <= 0 or an empty id.
    static QString ShortId(const QString& id, int n);

private:
    const KavelGuiPathService* m_paths;
};

class GuiActivitySettingsStore final : public IGuiActivitySettingsStore {
public:
    explicit GuiActivitySettingsStore(const KavelGuiPathService* paths);
    GuiActivitySettingsLoadResult Load(const QString& workspace) const override;
    // Writes the default file with the requested value when there is none, else rewrites the
    // existing one with the new "enabled". Symbolic links below the workspace root are refused.
    GuiActivitySettingsUpdateResult SetEnabled(const QString& workspace, bool enabled) const override;

    // The existing file's members in order, the first "enabled" set (later ones dropped, one added
    // when missing), indented by two spaces, CR LF after every line. Throws InvalidDataError for a
    // blank text or a root that is not an object, and for malformed JSON.
    static QByteArray UpdateEnabledInExistingJson(const QByteArray& text, bool enabled);
    // The default file with the given "enabled": 13 lines, LF line ends, a final LF, no
    // byte-order mark.
    static QByteArray CreateTemplateJson(bool enabled);

private:
    const KavelGuiPathService* m_paths;
};

// Settings text parsed and normalised; on failure the defaults and the reason.
struct ParsedActivitySettings {
    GuiActivitySettings Settings;
    std::optional<QString> Error;
};
ParsedActivitySettings TryParseActivitySettings(const QByteArray& text);

} // namespace kavel::gui
