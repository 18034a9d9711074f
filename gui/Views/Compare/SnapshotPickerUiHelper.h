#pragma once
// The space and snapshot drop-downs of the compare windows (diff, text diff, compare export): fills
// the space drop-down with the workspace's spaces and the snapshot drop-down with the snapshots of
// the space selected in it (newest first, ids without '@'), and preselects an entry.
//
// A fill reads the workspace on a pool thread and applies the list on the UI thread. The latest
// fill of a drop-down wins: a fill started later, or CancelPendingFill (which the workspace mode of
// CompareTargetUiHelper calls), makes an earlier one apply nothing. A fill is applied with the
// drop-down's signals blocked and the caller's guard set (cleared again also when applying fails),
// so the window's selection handlers do not see it; the window then refreshes what depends on the
// selection itself. Listing failures never reach the user: they leave the drop-down with no
// entries and no selection.
//
// Call on the UI thread; the futures finish there.

#include <QFuture>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;

namespace kavel::gui {

class WorkspaceSnapshotIndexService;

// Sets the window's guard flag while a fill changes its drop-downs; may be empty.
using PickerGuard = std::function<void(bool)>;

class SnapshotPickerUiHelper {
public:
    SnapshotPickerUiHelper() = delete;

    // Fills spaceCombo with the workspace's spaces and selects preferredSpace when it is listed
    // (ordinal, case-sensitive), else the first entry, else nothing. With requireWorkspace and a
    // blank root the drop-down is left as it is. index: none makes one over the program's path
    // service and manifest reader. Gives true when this fill was applied (or had nothing to apply),
    // false when a later fill or a cancel superseded it or the drop-down is gone.
    static QFuture<bool> PopulateSpacesAsync(QString workspaceRoot, QComboBox* spaceCombo,
                                             std::optional<QString> preferredSpace, bool requireWorkspace,
                                             std::shared_ptr<const WorkspaceSnapshotIndexService> index = nullptr,
                                             PickerGuard guard = {});
    // Fills snapshotCombo with the snapshots of the space selected in spaceCombo (no selection or a
    // blank one: empty, nothing selected) and selects preferredSnapshot without its '@' when listed,
    // else the first (newest) entry, else nothing. Otherwise as PopulateSpacesAsync.
    static QFuture<bool> PopulateSnapshotsForSelectedSpaceAsync(
        QString workspaceRoot, QComboBox* spaceCombo, QComboBox* snapshotCombo, std::optional<QString> preferredSnapshot,
        bool requireWorkspace, std::shared_ptr<const WorkspaceSnapshotIndexService> index = nullptr,
        PickerGuard guard = {});

    // The applying halves, for lists already read (UI thread, at once).
    static void ApplySpaces(QComboBox* spaceCombo, const QStringList& spaces,
                            const std::optional<QString>& preferredSpace, const PickerGuard& guard = {});
    static void ApplySnapshots(QComboBox* snapshotCombo, const QStringList& snapshotIds,
                               const std::optional<QString>& preferredSnapshot, const PickerGuard& guard = {});

    // Makes a pending fill of combo apply nothing.
    static void CancelPendingFill(QComboBox* combo);
    // True while a fill of combo has been started and not yet applied or superseded.
    static bool IsFillPending(const QComboBox* combo);
    // The selected text of combo, or none when nothing or a blank text is selected.
    static std::optional<QString> SelectedText(const QComboBox* combo);
};

} // namespace kavel::gui
