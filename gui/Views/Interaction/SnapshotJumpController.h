#pragma once
// The "Jump by id or date" box of a snapshot list: what is typed (after a 150 ms pause, or at once
// on Enter) is looked up among the rows on a pool thread — as a date range from digits or from a
// date in the rows' own display format (binary search over the newest-first rows), else as a piece
// of a display text, time digits or id — and the matching row is jumped to on the UI thread, unless
// a later search or another rows instance came in between. Up and Down step through the rows;
// Escape empties the box. The controller knows nothing of the list: it works through three
// callbacks.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>

#include "core/Common/Base/Cancellation.h"
#include "gui/Views/SnapshotList/SnapshotRows.h"

class QLineEdit;

namespace kavel::gui {

class SnapshotJumpController : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 150;

    // None may be missing (ArgumentNullError naming "box", "getSnapshots", "getCurrentIndex" or
    // "jumpToIndex").
    SnapshotJumpController(QLineEdit* box, std::function<SnapshotRows()> getSnapshots,
                           std::function<int()> getCurrentIndex, std::function<void(int)> jumpToIndex,
                           QObject* parent = nullptr);
    ~SnapshotJumpController() override;

    // Cancels the pending search and stops listening to the box.
    void Dispose();
    void CancelPending() noexcept;
    void JumpNow();
    void JumpByDelta(int delta);

    // The index of the row the text designates, -1 for none (or when cancelled).
    static int FindSnapshotIndex(const QList<SnapshotListItem>& rows, const QString& text,
                                 const CancellationToken& token = {});
    static bool LooksLikeLocaleFormattedDate(const QString& text);
    static bool LooksLikeUtcTimestamp(const QString& text);
    // A date and time written in the rows' display format (or a shorter form of it), optionally with
    // "(milliseconds)": the UTC range it covers.
    static bool TryBuildUtcRangeFromLocale(const QString& text, QDateTime& start, QDateTime& end);
    static bool TryBuildUtcRangeFromDigits(const QString& text, const QString& digits, QDateTime& start, QDateTime& end);
    static bool TryFindFirstInUtcRange(const QList<SnapshotListItem>& rows, const QDateTime& start,
                                       const QDateTime& end, const CancellationToken& token, int& index);
    // The first index whose creation time is earlier than time (rows newest first).
    static int LowerBoundByDescendingSortKey(const QList<SnapshotListItem>& rows, const QDateTime& time);
    static bool IsMatch(const SnapshotListItem& row, const QString& text, const QString& digits);
    // The local creation time as "yyyyMMddHHmmssfff" ("" without one).
    static QString GetStableLocalDateDigits(const SnapshotListItem& row);
    static QString ExtractDigits(const QString& text);
    static bool DigitsStartsWith(const QString& source, const QString& digits);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnTextChanged();
    void StartSearch(bool debounce);

    QPointer<QLineEdit> m_box;
    std::function<SnapshotRows()> m_getSnapshots;
    std::function<int()> m_getCurrentIndex;
    std::function<void(int)> m_jumpToIndex;
    std::mutex m_pendingMutex;
    std::shared_ptr<CancellationSource> m_pending;
    QMetaObject::Connection m_textConnection;
};

} // namespace kavel::gui
