/*
 * Fills the space and snapshot drop-downs from lists read off the UI thread. A populate call
 * checks its arguments, takes a fill number from the drop-down, reads on the pool, then returns to
 * the UI thread, where FinishFill decides whether the list is still wanted before an Apply method
 * shows it. The numbers are the only shared state and live on the drop-down as dynamic properties.
 * Spaces have to be applied before snapshots are requested, because the selected space is read at
 * the moment of the call.
 */
#include "gui/Views/Compare/SnapshotPickerUiHelper.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QSignalBlocker>
#include <QVariant>

#include "core/Common/Base/Errors.h"
#include "gui/Views/Interaction/GuardScope.h"

#include "gui/ServiceFactory.h"
#include "gui/Services/BackgroundTask.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "gui/Views/Compare/SnapshotSelectorText.h"

namespace kavel::gui {

namespace {

// The dynamic properties that number a drop-down's fills: the latest started, the latest finished.
constexpr const char* kStartedProperty = "kavelPickerFillStarted";
constexpr const char* kFinishedProperty = "kavelPickerFillFinished";

// A property that was never set reads as 0, so a new drop-down has started and finished both at 0
// and counts as not pending.
quint64 Generation(const QComboBox* combo, const char* name) { return combo->property(name).toULongLong(); }

quint64 StartFill(QComboBox* combo) {
    const quint64 generation = Generation(combo, kStartedProperty) + 1;
    combo->setProperty(kStartedProperty, generation);
    return generation;
}

// True (and the fill marked finished) when generation is still combo's latest fill.
bool FinishFill(const QPointer<QComboBox>& combo, quint64 generation) {
    // The QPointer is null once the drop-down has been destroyed, so that is tested first. If fill
    // 1 returns after fill 2 has started, 2 != 1 and the list of fill 1 is dropped.
    if (!combo || Generation(combo, kStartedProperty) != generation) return false;
    combo->setProperty(kFinishedProperty, generation);
    return true;
}

// The shared pointer is captured by the read, which keeps the index alive on the pool thread even
// if the caller lets go of it.
std::shared_ptr<const WorkspaceSnapshotIndexService> OrDefault(std::shared_ptr<const WorkspaceSnapshotIndexService> index) {
    if (index) return index;
    return std::make_shared<WorkspaceSnapshotIndexService>(ServiceFactory::Paths(), ServiceFactory::ManifestStore());
}

// The guard is set before the signals are blocked and, as locals are destroyed in reverse order,
// cleared after they are unblocked. The index is set explicitly because adding items to an empty
// drop-down can select the first one by itself.
void Fill(QComboBox* combo, const QStringList& items, int selected, const PickerGuard& guard) {
    GuardScope scope(guard);
    const QSignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(items);
    combo->setCurrentIndex(selected);
}

// Reads on a pool thread, then applies on the UI thread when the fill is still combo's latest.
QFuture<bool> ReadThenApply(QComboBox* target, std::function<QStringList()> read,
                            std::function<void(const QStringList&)> apply) {
    // Numbered before the read starts, so an older fill is superseded from this moment and not
    // only when the new list arrives.
    const quint64 generation = StartFill(target);
    QPointer<QComboBox> combo(target);
    return RunInBackground([read = std::move(read)] {
               // An exception leaving the read would skip the continuation below, and the fill
               // would stay pending. An empty list lets it finish normally.
               try {
                   return read();
               } catch (...) {
                   return QStringList();
               }
           })
        .then(qApp, [combo, generation, apply = std::move(apply)](QStringList items) {
            if (!FinishFill(combo, generation)) return false;
            apply(items);
            return true;
        });
}

} // namespace

// Blankness is judged on the trimmed text, but the text is returned untrimmed so that it still
// matches the listed name exactly.
std::optional<QString> SnapshotPickerUiHelper::SelectedText(const QComboBox* combo) {
    if (combo == nullptr || combo->currentIndex() < 0) return std::nullopt;
    const QString text = combo->currentText();
    if (text.trimmed().isEmpty()) return std::nullopt;
    return text;
}

// Takes a new number and finishes it at once. With started 3 and finished 2, both become 4; fill 3
// then finds 4 and applies nothing.
void SnapshotPickerUiHelper::CancelPendingFill(QComboBox* combo) {
    if (combo == nullptr) return;
    const quint64 generation = StartFill(combo);
    combo->setProperty(kFinishedProperty, generation);
}

bool SnapshotPickerUiHelper::IsFillPending(const QComboBox* combo) {
    return combo != nullptr && Generation(combo, kStartedProperty) != Generation(combo, kFinishedProperty);
}

// For {"a", "b"}, preferring "b" selects index 1, while "B" or no preference selects 0; an empty
// list gives -1.
void SnapshotPickerUiHelper::ApplySpaces(QComboBox* spaceCombo, const QStringList& spaces,
                                         const std::optional<QString>& preferredSpace, const PickerGuard& guard) {
    int selected = spaces.isEmpty() ? -1 : 0;
    if (preferredSpace && !preferredSpace->trimmed().isEmpty()) {
        const int preferred = static_cast<int>(spaces.indexOf(*preferredSpace));
        if (preferred >= 0) selected = preferred;
    }
    Fill(spaceCombo, spaces, selected, guard);
}

void SnapshotPickerUiHelper::ApplySnapshots(QComboBox* snapshotCombo, const QStringList& snapshotIds,
                                            const std::optional<QString>& preferredSnapshot, const PickerGuard& guard) {
    int selected = snapshotIds.isEmpty() ? -1 : 0;
    if (preferredSnapshot && !preferredSnapshot->trimmed().isEmpty()) {
        // The list holds ids without '@', so the preference is stripped before the search: "@12"
        // in {"14", "12"} selects index 1.
        const int preferred = static_cast<int>(snapshotIds.indexOf(SnapshotSelectorText::NormalizeForDisplay(preferredSnapshot)));
        if (preferred >= 0) selected = preferred;
    }
    Fill(snapshotCombo, snapshotIds, selected, guard);
}

QFuture<bool> SnapshotPickerUiHelper::PopulateSpacesAsync(QString workspaceRoot, QComboBox* spaceCombo,
                                                          std::optional<QString> preferredSpace, bool requireWorkspace,
                                                          std::shared_ptr<const WorkspaceSnapshotIndexService> index,
                                                          PickerGuard guard) {
    if (spaceCombo == nullptr) throw ArgumentNullError("spaceCombo");
    // Returns before a number is taken, so a fill already under way is not superseded by this
    // call.
    if (requireWorkspace && workspaceRoot.trimmed().isEmpty()) return QtFuture::makeReadyFuture(true);
    index = OrDefault(std::move(index));
    QPointer<QComboBox> combo(spaceCombo);
    return ReadThenApply(
        spaceCombo, [index, workspaceRoot] { return index->ListSpaces(workspaceRoot); },
        [combo, preferredSpace, guard](const QStringList& spaces) { ApplySpaces(combo, spaces, preferredSpace, guard); });
}

QFuture<bool> SnapshotPickerUiHelper::PopulateSnapshotsForSelectedSpaceAsync(
    QString workspaceRoot, QComboBox* spaceCombo, QComboBox* snapshotCombo, std::optional<QString> preferredSnapshot,
    bool requireWorkspace, std::shared_ptr<const WorkspaceSnapshotIndexService> index, PickerGuard guard) {
    if (spaceCombo == nullptr) throw ArgumentNullError("spaceCombo");
    if (snapshotCombo == nullptr) throw ArgumentNullError("snapshotCombo");
    if (requireWorkspace && workspaceRoot.trimmed().isEmpty()) return QtFuture::makeReadyFuture(true);
    // Read here on the UI thread and captured by value, since the pool thread must not touch the
    // widget. A later change of selection does not alter this read.
    const std::optional<QString> space = SelectedText(spaceCombo);
    if (!space) {
        // An earlier fill for another space could still be running and would put its snapshots
        // into the drop-down emptied here.
        CancelPendingFill(snapshotCombo);
        ApplySnapshots(snapshotCombo, {}, std::nullopt, guard);
        return QtFuture::makeReadyFuture(true);
    }
    index = OrDefault(std::move(index));
    QPointer<QComboBox> combo(snapshotCombo);
    return ReadThenApply(
        snapshotCombo,
        [index, workspaceRoot, space] {
            QStringList ids;
            for (const SnapshotListItem& item : index->ListSnapshots(workspaceRoot, *space)) ids.append(item.SnapshotId());
            return ids;
        },
        [combo, preferredSnapshot, guard](const QStringList& ids) { ApplySnapshots(combo, ids, preferredSnapshot, guard); });
}

} // namespace kavel::gui
