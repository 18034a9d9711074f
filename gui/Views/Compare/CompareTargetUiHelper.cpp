/*
 * Puts the drop-downs of a compare window into their opening state and moves the space and
 * snapshot pair between a blocked placeholder and live input. SetUpSides appends to the left side
 * and the target, so it expects these empty and runs once for a window; the two SetDropdowns
 * methods can then alternate freely. No mode flag is stored: the mode is read back from a
 * drop-down's items or its input settings.
 */
#include "gui/Views/Compare/CompareTargetUiHelper.h"

#include <QComboBox>
#include <QSignalBlocker>

#include "gui/Views/Compare/SnapshotPickerUiHelper.h"

namespace kavel::gui {

namespace {

// Input is refused through the mouse attribute and the focus policy rather than by disabling,
// which would grey the drop-down out. Changing the policy does not take away focus already held,
// so it is cleared as well.
void SetInputAccepted(QComboBox* combo, bool accepted) {
    combo->setEnabled(true);
    combo->setAttribute(Qt::WA_TransparentForMouseEvents, !accepted);
    combo->setFocusPolicy(accepted ? Qt::WheelFocus : Qt::NoFocus);
    if (!accepted && combo->hasFocus()) combo->clearFocus();
}

} // namespace

// A null combo gives an empty list, so the overloads built on this answer false for it.
QStringList CompareTargetUiHelper::Items(const QComboBox* combo) {
    QStringList items;
    if (combo == nullptr) return items;
    items.reserve(combo->count());
    for (int i = 0; i < combo->count(); ++i) items.append(combo->itemText(i));
    return items;
}

bool CompareTargetUiHelper::ComboItemsContain(const QStringList& items, const QString& text) {
    return items.contains(text, Qt::CaseSensitive);
}

bool CompareTargetUiHelper::ComboItemsContain(const QComboBox* combo, const QString& text) {
    return ComboItemsContain(Items(combo), text);
}

bool CompareTargetUiHelper::IsWorkspacePlaceholder(const QStringList& items, const QString& placeholder) {
    return items.size() == 1 && items.first() == placeholder;
}

bool CompareTargetUiHelper::IsWorkspacePlaceholder(const QComboBox* combo, const QString& placeholder) {
    return IsWorkspacePlaceholder(Items(combo), placeholder);
}

bool CompareTargetUiHelper::IsInputBlocked(const QComboBox* combo) {
    return combo->testAttribute(Qt::WA_TransparentForMouseEvents) && combo->focusPolicy() == Qt::NoFocus;
}

void CompareTargetUiHelper::SetUpSides(QComboBox* leftType, QComboBox* leftSpace, QComboBox* leftSnapshot,
                                       QComboBox* target, QComboBox* targetSpace, QComboBox* targetSnapshot) {
    leftType->addItem(QStringLiteral("snapshot"));
    leftSpace->addItem(QString());
    leftSnapshot->addItem(QString());
    for (QComboBox* display : {leftType, leftSpace, leftSnapshot}) {
        display->setCurrentIndex(0);
        display->setAttribute(Qt::WA_TransparentForMouseEvents);
        display->setFocusPolicy(Qt::NoFocus);
    }
    target->addItems({QStringLiteral("workspace"), QStringLiteral("snapshot")});
    target->setCurrentIndex(0);
    target->setEnabled(false);
    SetDropdownsToWorkspace(targetSpace, targetSnapshot);
}

void CompareTargetUiHelper::SetDropdownsToWorkspace(QComboBox* spaceCombo, QComboBox* snapshotCombo) {
    for (QComboBox* combo : {spaceCombo, snapshotCombo}) {
        if (combo == nullptr) continue;
        // Cancelled before the items change: a read still running would otherwise replace the
        // placeholder when it finishes.
        SnapshotPickerUiHelper::CancelPendingFill(combo);
        SetInputAccepted(combo, false);
        const QSignalBlocker blocker(combo);
        combo->clear();
        combo->addItem(kPlaceholder);
        combo->setCurrentIndex(0);
    }
}

void CompareTargetUiHelper::SetDropdownsToSnapshotEnabled(QComboBox* spaceCombo, QComboBox* snapshotCombo,
                                                          const QString& placeholder) {
    for (QComboBox* combo : {spaceCombo, snapshotCombo}) {
        if (combo == nullptr) continue;
        SetInputAccepted(combo, true);
        // With {"-"} the drop-down ends with no items and index -1; with {"a", "b"} both items and
        // the selection stay.
        if (IsWorkspacePlaceholder(combo, placeholder)) {
            const QSignalBlocker blocker(combo);
            combo->clear();
            combo->setCurrentIndex(-1);
        }
    }
}

} // namespace kavel::gui
