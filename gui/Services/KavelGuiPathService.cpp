/*
 * Builds the paths of files kept below a workspace's .kavel folder. The getters join fixed names
 * onto the workspace path as plain text and touch no disk, so what they give need not exist.
 * TryGetSafeNotePath is the one that looks at the file system: it checks the names, builds the
 * path with GetNotePath and compares the note's real location with the expected one.
 */
#include "gui/Services/KavelGuiPathService.h"

#include <QFileInfo>
#include <initializer_list>

#include "core/Common/Base/Errors.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Common/Workspace/KavelSpaceNameRules.h"

namespace kavel::gui {

namespace {

QString JoinAll(const QString& root, std::initializer_list<QString> parts) {
    QString path = root;
    for (const QString& part : parts) path = KavelGuiPathService::Join(path, part);
    return path;
}

} // namespace

// Both "/ws" and "/ws/" joined with "a" give "/ws/a", while a b that starts with a slash replaces
// a altogether.
QString KavelGuiPathService::Join(const QString& a, const QString& b) {
    if (b.startsWith(QLatin1Char('/')) || a.isEmpty()) return b;
    if (b.isEmpty()) return a;
    if (a.endsWith(QLatin1Char('/'))) return a + b;
    return a + QLatin1Char('/') + b;
}

QString KavelGuiPathService::GetNotePath(const QString& ws, const QString& space, const QString& snapshotId) const {
    const QString trimmed = space.trimmed();
    const QString effective = trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
    return JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("snapshots"), effective, snapshotId,
                        QStringLiteral("note.md")});
}

std::optional<QString> KavelGuiPathService::TryGetSafeNotePath(const QString& ws, const QString& space,
                                                               const QString& snapshotId) const {
    const QString trimmed = space.trimmed();
    const QString effective = trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
    // Tests the effective name, so a blank space is checked as "main".
    if (ws.trimmed().isEmpty() || !KavelSpaceNameRules::IsValid(effective.toStdString())) return std::nullopt;
    try {
        // The name check reports by throwing. Only an ArgumentError means an unfit id; another
        // exception goes on to the caller.
        KavelPaths::EnsureValidName(snapshotId.toStdString(), "snapshotId");
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
    const QString path = GetNotePath(ws, effective, snapshotId);
    // The note itself must be a regular file, not a link to one: opening follows no link below
    // .kavel. Its real path is the one below the real snapshots folder that its name says.
    const QFileInfo note(path);
    // isFile follows links and would accept a link to a regular file, so the link test is needed
    // beside it.
    if (note.isSymLink() || !note.isFile()) return std::nullopt;
    // canonicalFilePath resolves every link and gives an empty string for a path that does not
    // exist.
    const QString snapshots = QFileInfo(JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("snapshots")})).canonicalFilePath();
    const QString real = note.canonicalFilePath();
    if (snapshots.isEmpty() || real.isEmpty()) return std::nullopt;
    // Both sides are resolved, so the workspace itself may lie behind a link: with /ws leading to
    // /data/ws, both begin with /data/ws. A space or snapshot folder that links elsewhere makes
    // them differ and gives nothing.
    if (real != JoinAll(snapshots, {effective, snapshotId, QStringLiteral("note.md")})) return std::nullopt;
    return path;
}

QString KavelGuiPathService::GetManifestDbPath(const QString& ws) const {
    return JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("store"), QStringLiteral("manifests"),
                        QStringLiteral("manifest.db")});
}

QString KavelGuiPathService::GetRepairDbPath(const QString& ws) const {
    return JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("store"), QStringLiteral("repair"),
                        QStringLiteral("repair.db")});
}

QString KavelGuiPathService::GetActivityDbPath(const QString& ws) const {
    return JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("activity"), QStringLiteral("activity.db")});
}

QString KavelGuiPathService::GetActivitySettingsPath(const QString& ws) const {
    return JoinAll(ws, {QStringLiteral(".kavel"), QStringLiteral("activity"), QStringLiteral("settings.json")});
}

QString KavelGuiPathService::WorkingFolderOrEmpty(const QString& path) {
    // Trims only for the test; a path that is not blank comes back unchanged, since spaces can
    // belong to a folder's name.
    return path.trimmed().isEmpty() ? QString() : path;
}

} // namespace kavel::gui
