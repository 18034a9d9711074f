/*
 * Reads and writes the autosave choices of a workspace as a small JSON file, and brings values
 * into their allowed set on the way in and out. Load first tries to move a legacy file to the
 * current name, then overlays the usable values it finds on the defaults. Save normalises, writes
 * the current file and only then removes the legacy one. Both do nothing on disk unless the
 * workspace already has its .kavel folder.
 */
#include "gui/Services/AutosaveGuiSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "core/Common/Json/JsonWriter.h"
#include "core/Common/Posix/Posix.h"
#include "gui/Services/GuiFiles.h"

namespace kavel::gui {

// Works on a copy and leaves this object as it is; the two switches need no normalising and are
// carried over unchanged.
AutosaveGuiSettings AutosaveGuiSettings::CloneNormalized() const {
    AutosaveGuiSettings copy = *this;
    copy.IntervalMinutes = NormalizeIntervalMinutes(IntervalMinutes);
    copy.ScanMode = NormalizeScanMode(ScanMode);
    copy.Detail = NormalizeDetail(Detail);
    return copy;
}

int AutosaveGuiSettings::NormalizeIntervalMinutes(int minutes) {
    // The list must stay in descending order, because the first value that fits is returned: 45
    // gives 30, 4 gives 3, and 100 gives 60. Zero and negative numbers fall through to 1.
    for (int allowed : {60, 30, 15, 10, 5, 3}) {
        if (minutes >= allowed) return allowed;
    }
    return 1;
}

QString AutosaveGuiSettings::NormalizeScanMode(const QString& text) {
    return text.trimmed().compare(QLatin1String("full"), Qt::CaseInsensitive) == 0 ? QStringLiteral("full")
                                                                                   : QStringLiteral("default");
}

QString AutosaveGuiSettings::NormalizeDetail(const QString& text) {
    return text.trimmed().compare(QLatin1String("detail"), Qt::CaseInsensitive) == 0 ? QStringLiteral("detail")
                                                                                     : QStringLiteral("standard");
}

AutosaveGuiSettingsService::AutosaveGuiSettingsService(const KavelGuiPathService* paths) : m_paths(paths) {
    if (!m_paths) throw ArgumentNullError("paths");
}

QString AutosaveGuiSettingsService::GetSettingsPath(const QString& root) {
    return KavelGuiPathService::Join(root, QStringLiteral(".kavel/autosave_setting.json"));
}

QString AutosaveGuiSettingsService::GetLegacySettingsPath(const QString& root) {
    return KavelGuiPathService::Join(root, QStringLiteral(".kavel/gui.json"));
}

// The current name wins when both files exist. When neither does, the result is a path that does
// not exist, so a caller still has to check for the file, as Load does.
QString AutosaveGuiSettingsService::ResolveSettingsPath(const QString& root) {
    const QString path = GetSettingsPath(root);
    if (QFileInfo::exists(path)) return path;
    const QString legacy = GetLegacySettingsPath(root);
    if (QFileInfo::exists(legacy)) return legacy;
    return path;
}

// A failed move is swallowed because loading does not depend on it: ResolveSettingsPath then still
// finds the file under its legacy name.
void AutosaveGuiSettingsService::TryMigrateLegacySettingsPath(const QString& root) noexcept {
    try {
        const QString path = GetSettingsPath(root);
        const QString legacy = GetLegacySettingsPath(root);
        if (!QFileInfo::exists(path) && QFileInfo::exists(legacy)) {
            posix::RenameNoReplace(legacy.toStdString(), path.toStdString());
        }
    } catch (...) {
    }
}

void AutosaveGuiSettingsService::DeleteLegacySettingsPath(const QString& root) noexcept {
    try {
        posix::RemoveFile(GetLegacySettingsPath(root).toStdString());
    } catch (...) {
    }
}

// The blank check comes first so that an empty root is not joined into a path of its own and
// probed.
bool AutosaveGuiSettingsService::WorkspaceLooksInitialized(const QString& root) {
    return !root.trimmed().isEmpty() && QFileInfo(KavelGuiPathService::Join(root, QStringLiteral(".kavel"))).isDir();
}

AutosaveGuiSettings AutosaveGuiSettingsService::Load(const QString& workspaceRoot) const {
    const QString root = KavelGuiPathService::WorkingFolderOrEmpty(workspaceRoot);
    AutosaveGuiSettings settings;
    if (!WorkspaceLooksInitialized(root)) return settings;
    try {
        TryMigrateLegacySettingsPath(root);
        QFile file(ResolveSettingsPath(root));
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) return settings;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) return settings;
        const QJsonValue autosave = document.object().value(QLatin1String("autosave"));
        if (!autosave.isObject()) return settings;
        const QJsonObject values = autosave.toObject();
        // Each value is taken on its own: a missing key or a wrong JSON type leaves that one
        // default in place and does not affect the others.
        if (const auto v = values.value(QLatin1String("enabled")); v.isBool()) settings.Enabled = v.toBool();
        if (const auto v = values.value(QLatin1String("intervalMinutes")); v.isDouble()) {
            const double number = v.toDouble();
            // JSON numbers arrive as doubles. Fractions such as 7.5 are ignored, and the range is
            // checked before the cast because converting a double outside int's range is undefined
            // behaviour. A whole 7 passes and is normalised to 5.
            if (std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
                number <= std::numeric_limits<int>::max()) {
                settings.IntervalMinutes = AutosaveGuiSettings::NormalizeIntervalMinutes(static_cast<int>(number));
            }
        }
        if (const auto v = values.value(QLatin1String("autoNoteEnabled")); v.isBool()) settings.AutoNoteEnabled = v.toBool();
        if (const auto v = values.value(QLatin1String("scanMode")); v.isString())
            settings.ScanMode = AutosaveGuiSettings::NormalizeScanMode(v.toString());
        if (const auto v = values.value(QLatin1String("detail")); v.isString())
            settings.Detail = AutosaveGuiSettings::NormalizeDetail(v.toString());
        return settings;
    } catch (...) {
        // Returns fresh defaults, not the object above, which may be partly filled when something
        // throws.
        return AutosaveGuiSettings{};
    }
}

// Writes the values as they are given; Save passes a normalised copy.
QByteArray AutosaveGuiSettingsService::ToJson(const AutosaveGuiSettings& settings) {
    JsonWriter writer(JsonFormatting::Indented, "\r\n");
    writer.StartObject();
    writer.StartObject("autosave");
    writer.Bool("enabled", settings.Enabled);
    writer.Int64("intervalMinutes", settings.IntervalMinutes);
    writer.Bool("autoNoteEnabled", settings.AutoNoteEnabled);
    writer.String("scanMode", settings.ScanMode.toStdString());
    writer.String("detail", settings.Detail.toStdString());
    writer.EndObject();
    writer.EndObject();
    return QByteArray::fromStdString(writer.TakeText());
}

void AutosaveGuiSettingsService::Save(const QString& workspaceRoot, const std::optional<AutosaveGuiSettings>& settings) const {
    const QString root = KavelGuiPathService::WorkingFolderOrEmpty(workspaceRoot);
    if (!WorkspaceLooksInitialized(root)) return;
    const AutosaveGuiSettings values = settings.value_or(AutosaveGuiSettings{}).CloneNormalized();
    WriteWorkspaceFileAtomically(root, QStringLiteral(".kavel/autosave_setting.json"), ToJson(values), QStringLiteral(".tmp"));
    // Must come after the write: if that throws, this line is not reached and the legacy file
    // keeps the earlier settings.
    DeleteLegacySettingsPath(root);
}

} // namespace kavel::gui
