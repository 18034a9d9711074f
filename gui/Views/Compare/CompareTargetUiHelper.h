#pragma once
// Switches the space and snapshot drop-downs of a compare window's right side between workspace
// mode (each shows the one placeholder item "-", looks enabled and takes no pointer, wheel or
// keyboard input) and snapshot mode (live, filled by SnapshotPickerUiHelper). Changes are made with
// the drop-downs' signals blocked. UI thread only.

#include <QString>
#include <QStringList>

class QComboBox;

namespace kavel::gui {

class CompareTargetUiHelper {
public:
    CompareTargetUiHelper() = delete;

    static inline const QString kPlaceholder = QStringLiteral("-");

    // The opening state of a compare window's drop-downs: the left side's type, space and snapshot
    // drop-downs hold one item each ("snapshot" and two blanks for the caller to name) and take no
    // input; the target drop-down offers "workspace" and "snapshot", "workspace" selected, disabled
    // until the caller enables it; the right side's drop-downs are in workspace mode.
    static void SetUpSides(QComboBox* leftType, QComboBox* leftSpace, QComboBox* leftSnapshot, QComboBox* target,
                           QComboBox* targetSpace, QComboBox* targetSnapshot);
    // Workspace mode: pending fills cancelled, the placeholder as the only item, selected.
    static void SetDropdownsToWorkspace(QComboBox* spaceCombo, QComboBox* snapshotCombo);
    // Snapshot mode: input accepted again; a drop-down that holds just the placeholder is emptied
    // (nothing selected), other items stay until the caller fills it.
    static void SetDropdownsToSnapshotEnabled(QComboBox* spaceCombo, QComboBox* snapshotCombo,
                                              const QString& placeholder = kPlaceholder);
    // True when the items hold text (ordinal, case-sensitive).
    static bool ComboItemsContain(const QStringList& items, const QString& text);
    static bool ComboItemsContain(const QComboBox* combo, const QString& text);
    // True when the items are exactly the one placeholder.
    static bool IsWorkspacePlaceholder(const QStringList& items, const QString& placeholder = kPlaceholder);
    static bool IsWorkspacePlaceholder(const QComboBox* combo, const QString& placeholder = kPlaceholder);
    // The item texts of combo, in order.
    static QStringList Items(const QComboBox* combo);
    // True while combo takes no input (workspace mode).
    static bool IsInputBlocked(const QComboBox* combo);
};

} // namespace kavel::gui
