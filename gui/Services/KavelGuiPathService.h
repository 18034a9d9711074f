#pragma once
// The paths of the workspace files the desktop program reads (and the activity settings file it
// writes). Pure path joining: nothing is created, checked or normalised; the workspace root is used
// as given. A rooted later part replaces what comes before it.

#include <QString>
#include <optional>

namespace kavel::gui {

class KavelGuiPathService {
public:
    // <ws>/.kavel/snapshots/<space>/<snapshotId>/note.md; a blank space is "main", any other is trimmed.
    QString GetNotePath(const QString& ws, const QString& space, const QString& snapshotId) const;
    // The note path of GetNotePath when it is safe to read or open: the space passes kavel's rule for
    // space names, the id kavel's rule for folder names, and the note is a regular file (not a link)
    // whose real path is <real ws/.kavel/snapshots>/<space>/<id>/note.md, so no folder on the way
    // below the snapshots folder is a link either. None otherwise.
    std::optional<QString> TryGetSafeNotePath(const QString& ws, const QString& space, const QString& snapshotId) const;
    QString GetManifestDbPath(const QString& ws) const;       // <ws>/.kavel/store/manifests/manifest.db
    QString GetRepairDbPath(const QString& ws) const;         // <ws>/.kavel/store/repair/repair.db
    QString GetActivityDbPath(const QString& ws) const;       // <ws>/.kavel/activity/activity.db
    QString GetActivitySettingsPath(const QString& ws) const; // <ws>/.kavel/activity/settings.json

    // The platform's joining of path parts: b alone when it is rooted, else a + "/" + b without
    // doubling the separator.
    static QString Join(const QString& a, const QString& b);
    // The working folder exactly as chosen (a folder name may begin or end with spaces), or empty
    // when it is blank (no folder).
    static QString WorkingFolderOrEmpty(const QString& path);
};

} // namespace kavel::gui
