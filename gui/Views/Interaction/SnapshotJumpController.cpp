/*
 * Turns the text of a search box into a row index and hands that index to a callback. StartSearch
 * takes the text and the rows on the calling thread, cancels the search before it and runs
 * FindSnapshotIndex in the background; the result is queued back to the controller's thread and
 * checked once more before the jump. FindSnapshotIndex first tries to read the text as a time
 * range, looked up by binary search, then falls back to comparing the text with one row after
 * another. The lookup needs the rows sorted newest first.
 */
#include "gui/Views/Interaction/SnapshotJumpController.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <limits>

#include "core/Common/Base/Errors.h"
#include "gui/Services/BackgroundTask.h"

namespace kavel::gui {

namespace {

constexpr int kBackwardTolerance = 512;

// "yyyyMMddHHmmssfff" of a local time, without going through a locale (a scan writes one per row).
QString StableDigits(const QDateTime& local) {
    const QDate date = local.date();
    const QTime time = local.time();
    char text[32];
    // Zero padding keeps each field at a fixed place, which the prefix comparison relies on: 5
    // March 2024, 09:07 gives 20240305090700000.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", date.year(), date.month(), date.day(), time.hour(),
                  time.minute(), time.second(), time.msec());
    return QString::fromLatin1(text);
}

// Local times through the zone offset of each quarter hour (zone offsets and their changes fall on
// quarter hours): a scan over rows a minute apart asks the system once per 15 rows, not per row.
class QuarterHourLocalTime {
public:
    QDateTime ToLocal(const QDateTime& utc) {
        const qint64 ms = utc.toMSecsSinceEpoch();
        // 900000 ms is a quarter hour. Division truncates towards zero, so negative times are
        // shifted first to round down: -1 ms gives slot -1, not 0.
        const qint64 slot = ms >= 0 ? ms / 900000 : (ms - 899999) / 900000;
        auto found = m_offsets.find(slot);
        if (found == m_offsets.end()) {
            const int offset = QDateTime::fromMSecsSinceEpoch(slot * 900000, Qt::UTC).toLocalTime().offsetFromUtc();
            found = m_offsets.emplace(slot, offset).first;
        }
        return utc.toOffsetFromUtc(found->second);
    }

private:
    std::unordered_map<qint64, int> m_offsets;
};

// Whether a row matches a search text (not empty): its display text contains it (ignoring case),
// its local time digits or its id's digits begin with the text's digits, or its id contains it.
// localDigits false skips the local time digits (the caller knows no row's can match).
bool Matches(const SnapshotListItem& row, const QString& text, const QString& digits, bool localDigits,
             QuarterHourLocalTime& converter) {
    const QString& display = row.CreatedLocalText();
    if (display.contains(text, Qt::CaseInsensitive)) return true;
    if (!digits.isEmpty()) {
        if (localDigits && row.CreatedUtc().isValid() &&
            StableDigits(converter.ToLocal(row.CreatedUtc())).startsWith(digits)) {
            return true;
        }
        if (SnapshotJumpController::DigitsStartsWith(row.SnapshotId(), digits)) return true;
    }
    return row.SnapshotId().contains(text, Qt::CaseInsensitive);
}

qint64 SortKey(const SnapshotListItem& row) {
    const QDateTime& utc = row.CreatedUtc();
    // A row without a valid time counts as older than all dated rows, so the binary search expects
    // it at the end of the list.
    return utc.isValid() ? utc.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

// The date patterns a user may copy or type: the rows' display format (short date and long time),
// its fixed-width list form, shorter times, the date alone, and the ISO-like forms.
QStringList LocaleDatePatterns(const QLocale& locale) {
    const QString date = locale.dateFormat(QLocale::ShortFormat);
    const QString longTime = SnapshotListItem::LongTimePatternWithoutZone(locale);
    const QString shortTime = locale.timeFormat(QLocale::ShortFormat);
    QStringList patterns{date + QLatin1Char(' ') + longTime,
                         SnapshotListItem::BuildFixedWidthGeneralPattern(locale),
                         date + QLatin1Char(' ') + shortTime,
                         SnapshotListItem::NormalizeFixedWidthPattern(date) + QLatin1Char(' ') +
                             SnapshotListItem::NormalizeFixedWidthPattern(shortTime),
                         date,
                         SnapshotListItem::NormalizeFixedWidthPattern(date),
                         QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                         QStringLiteral("yyyy-MM-dd H:mm:ss"),
                         QStringLiteral("yyyy-MM-dd HH:mm"),
                         QStringLiteral("yyyy-MM-dd H:mm"),
                         QStringLiteral("yyyy-MM-ddTHH:mm:ss"),
                         QStringLiteral("yyyy-MM-dd")};
    patterns.removeDuplicates();
    return patterns;
}

bool HasFourDigitYear(const QString& pattern) { return pattern.contains(QLatin1String("yyyy")); }

// A two-digit year is put into the century that brings it nearest to today.
QDateTime FixCentury(QDateTime parsed, const QString& pattern) {
    if (HasFourDigitYear(pattern) || !pattern.contains(QLatin1String("yy"))) return parsed;
    const int now = QDate::currentDate().year();
    // The loops below move the year in steps of 100 into the span from 80 years before the current
    // year to 19 after it. If the current year is 2030, a parsed 1924 becomes 2024, while 1955
    // stays.
    int year = parsed.date().year();
    while (year < now - 80) year += 100;
    while (year >= now + 20) year -= 100;
    return QDateTime(QDate(year, parsed.date().month(), parsed.date().day()), parsed.time(), parsed.timeSpec());
}

} // namespace

SnapshotJumpController::SnapshotJumpController(QLineEdit* box, std::function<SnapshotRows()> getSnapshots,
                                               std::function<int()> getCurrentIndex,
                                               std::function<void(int)> jumpToIndex, QObject* parent)
    : QObject(parent), m_box(box), m_getSnapshots(std::move(getSnapshots)),
      m_getCurrentIndex(std::move(getCurrentIndex)), m_jumpToIndex(std::move(jumpToIndex)) {
    if (box == nullptr) throw ArgumentNullError("box");
    if (!m_getSnapshots) throw ArgumentNullError("getSnapshots");
    if (!m_getCurrentIndex) throw ArgumentNullError("getCurrentIndex");
    if (!m_jumpToIndex) throw ArgumentNullError("jumpToIndex");
    // Listening starts only after all checks, so no event reaches a controller that lacks a
    // callback.
    m_textConnection = connect(box, &QLineEdit::textChanged, this, &SnapshotJumpController::OnTextChanged);
    box->installEventFilter(this);
}

SnapshotJumpController::~SnapshotJumpController() { Dispose(); }

void SnapshotJumpController::Dispose() {
    // The destructor calls this again after an explicit Dispose; disconnecting twice merely
    // returns false, and m_box is null if the line edit was deleted first.
    CancelPending();
    disconnect(m_textConnection);
    if (m_box) m_box->removeEventFilter(this);
}

void SnapshotJumpController::CancelPending() noexcept {
    // The source is taken out under the lock but cancelled after its release, so the mutex is not
    // held during Cancel. Exceptions are swallowed because one leaving a noexcept function would
    // end the program.
    std::shared_ptr<CancellationSource> pending;
    {
        std::lock_guard lock(m_pendingMutex);
        pending.swap(m_pending);
    }
    if (!pending) return;
    try {
        pending->Cancel();
    } catch (...) {
    }
}

void SnapshotJumpController::OnTextChanged() { StartSearch(true); }

void SnapshotJumpController::JumpNow() { StartSearch(false); }

void SnapshotJumpController::StartSearch(bool debounce) {
    const QString text = m_box ? m_box->text().trimmed() : QString();
    const SnapshotRows rows = m_getSnapshots();
    if (text.isEmpty() || !rows || rows->isEmpty()) {
        if (debounce) CancelPending();
        return;
    }
    CancelPending();
    auto source = std::make_shared<CancellationSource>();
    {
        std::lock_guard lock(m_pendingMutex);
        m_pending = source;
    }
    const CancellationToken token = source->Token();
    QPointer<SnapshotJumpController> self(this);
    const auto search = [self, rows, text, token, debounce] {
        if (debounce) {
            // The pause is slept in 30 slices of 5 ms, so a keystroke that cancels it frees the
            // worker after about one slice instead of the full 150 ms.
            for (int waited = 0; waited < kDebounceMs; waited += 5) {
                if (token.IsCancellationRequested()) return;
                QThread::msleep(5);
            }
        }
        if (token.IsCancellationRequested()) return;
        int index = -1;
        try {
            index = FindSnapshotIndex(*rows, text, token);
        } catch (...) {
            return;
        }
        if (index < 0 || token.IsCancellationRequested()) return;
        QObject* target = self.data();
        if (target == nullptr) return;
        // The callbacks run on the controller's thread, not on the worker. The token is tested
        // again there, as a later search can cancel this one while the call waits in the event
        // queue.
        QMetaObject::invokeMethod(
            target,
            [self, rows, token, index] {
                if (!self || token.IsCancellationRequested()) return;
                // Only when the list still shows the very rows that were searched.
                if (self->m_getSnapshots() != rows) return;
                self->m_jumpToIndex(index);
            },
            Qt::QueuedConnection);
    };
    try {
        StartBackground(search);
    } catch (const ThreadStartError&) {
        // No worker thread to be had: the search (of rows in memory) runs here, at once.
        try {
            const int index = FindSnapshotIndex(*rows, text, token);
            if (index >= 0) m_jumpToIndex(index);
        } catch (...) {
            // As on a worker: a search that fails jumps nowhere.
        }
    }
}

void SnapshotJumpController::JumpByDelta(int delta) {
    const SnapshotRows rows = m_getSnapshots();
    const int count = rows ? static_cast<int>(rows->size()) : 0;
    if (count == 0) return;
    // The index is clamped before and after the step: with 10 rows, 12 and a delta of -1 give 9,
    // then 8. At either end the callback still runs, with the same row.
    const int current = std::clamp(m_getCurrentIndex(), 0, count - 1);
    m_jumpToIndex(std::clamp(current + delta, 0, count - 1));
}

bool SnapshotJumpController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_box || event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: JumpNow(); return true;
    // Emptying the box emits textChanged, and so OnTextChanged cancels a pending search. Returning
    // true keeps the key from the line edit itself.
    case Qt::Key_Escape: m_box->setText(QString()); return true;
    case Qt::Key_Up: JumpByDelta(-1); return true;
    case Qt::Key_Down: JumpByDelta(1); return true;
    default: return QObject::eventFilter(watched, event);
    }
}

// ---- Finding ----

int SnapshotJumpController::FindSnapshotIndex(const QList<SnapshotListItem>& rows, const QString& text,
                                              const CancellationToken& token) {
    const QString s = text.trimmed();
    if (s.isEmpty()) return -1;
    const QString digits = ExtractDigits(s);
    const bool locale = LooksLikeLocaleFormattedDate(s);
    QDateTime start;
    QDateTime end;
    int index = -1;
    // A text with date marks is read by the locale patterns first, since its digits may stand in
    // another order. A range that holds no row is no final answer; the next reading is tried.
    if (locale && TryBuildUtcRangeFromLocale(s, start, end) && TryFindFirstInUtcRange(rows, start, end, token, index)) {
        return index;
    }
    if (digits.size() >= 4 && TryBuildUtcRangeFromDigits(s, digits, start, end) &&
        TryFindFirstInUtcRange(rows, start, end, token, index)) {
        return index;
    }
    if (!locale && TryBuildUtcRangeFromLocale(s, start, end) && TryFindFirstInUtcRange(rows, start, end, token, index)) {
        return index;
    }
    // Four or more digits read as local time already built the range of every local time that
    // begins with them (or no such time exists), and the range search covered it.
    const bool localDigits = !digits.isEmpty() && (digits.size() < 4 || LooksLikeUtcTimestamp(s));
    QuarterHourLocalTime converter;
    for (int i = 0; i < rows.size(); ++i) {
        // The token is tested at row 0 and then every 256 rows. A range search stopped by
        // cancellation returns false and falls through to here, where the test at row 0 gives -1.
        if ((i & 255) == 0 && token.IsCancellationRequested()) return -1;
        if (Matches(rows[i], s, digits, localDigits, converter)) return i;
    }
    return -1;
}

bool SnapshotJumpController::LooksLikeUtcTimestamp(const QString& text) {
    return text.contains(QLatin1Char('T'), Qt::CaseInsensitive) || text.contains(QLatin1Char('Z'), Qt::CaseInsensitive);
}

bool SnapshotJumpController::LooksLikeLocaleFormattedDate(const QString& text) {
    const QString s = text.trimmed();
    if (s.isEmpty()) return false;
    // These marks decide at once, even beside a T or Z. A space or a dash counts only without
    // those letters, and a dash also only without an underscore: 2024-03-05 passes,
    // 20240305_1015-ab does not.
    if (s.contains(QLatin1Char('/')) || s.contains(QLatin1Char('.')) || s.contains(QLatin1Char(':'))) return true;
    if (s.contains(QLatin1Char(' ')) && !LooksLikeUtcTimestamp(s)) return true;
    return s.contains(QLatin1Char('-')) && !s.contains(QLatin1Char('_')) && !LooksLikeUtcTimestamp(s);
}

bool SnapshotJumpController::TryBuildUtcRangeFromLocale(const QString& text, QDateTime& start, QDateTime& end) {
    QString s = text.trimmed();
    if (s.isEmpty()) return false;
    int millis = -1;
    const qsizetype open = s.indexOf(QLatin1Char('('));
    const qsizetype close = open >= 0 ? s.indexOf(QLatin1Char(')'), open + 1) : -1;
    if (open >= 0 && close > open) {
        bool ok = false;
        const int value = s.mid(open + 1, close - open - 1).trimmed().toInt(&ok);
        // A bracketed number from 0 to 999 is taken out as the milliseconds before the patterns
        // are tried; other brackets stay in the text.
        if (ok && value >= 0 && value <= 999) {
            millis = value;
            s = (s.left(open) + s.mid(close + 1)).trimmed();
        }
    }
    const QString simplified = s.simplified();
    if (simplified.isEmpty()) return false;
    const QLocale locale;
    QDateTime parsed;
    // The first pattern that fits wins. Each is tried in the user's locale and then in the C
    // locale before the next one gets its turn.
    for (const QString& pattern : LocaleDatePatterns(locale)) {
        QDateTime candidate = locale.toDateTime(simplified, pattern);
        if (!candidate.isValid()) candidate = QLocale::c().toDateTime(simplified, pattern);
        if (candidate.isValid()) {
            parsed = FixCentury(candidate, pattern);
            break;
        }
    }
    if (!parsed.isValid()) return false;
    parsed.setTimeSpec(Qt::LocalTime);
    if (millis >= 0) {
        const QTime time = parsed.time();
        parsed.setTime(QTime(time.hour(), time.minute(), time.second(), millis));
    }
    start = parsed.toUTC();
    // The end is exclusive and its distance follows the precision typed: 10:20:30 covers one
    // second, 10:20 one minute, a date alone a whole day. The day is added in local time before
    // converting, so it is 23 or 25 hours long when the clocks shift by an hour.
    const qsizetype colons = s.count(QLatin1Char(':'));
    if (millis >= 0) {
        end = start.addMSecs(1);
    } else if (colons >= 2) {
        end = start.addSecs(1);
    } else if (colons == 1) {
        end = start.addSecs(60);
    } else {
        end = parsed.addDays(1).toUTC();
    }
    return start < end;
}

bool SnapshotJumpController::TryBuildUtcRangeFromDigits(const QString& text, const QString& digits, QDateTime& start,
                                                        QDateTime& end) {
    const int n = static_cast<int>(digits.size());
    if (n < 4) return false;
    // Rounds down to whole fields: 9 digits count as 8, so 202403051 means all of 5 March 2024,
    // and digits after the 17th are ignored.
    const int length = n >= 17 ? 17 : n >= 14 ? 14 : n >= 12 ? 12 : n >= 10 ? 10 : n >= 8 ? 8 : n >= 6 ? 6 : 4;
    // Fields beyond the length take their lowest value, so 202403 starts on 1 March at 00:00 and,
    // with a month added below, ends before 1 April.
    const auto field = [&](int from, int count, int fallback) {
        return length >= from + count ? digits.mid(from, count).toInt() : fallback;
    };
    const int year = field(0, 4, 0);
    // This also turns away digits in another order: 05/03/2024 yields 05032024 and so the year
    // 503.
    if (year < 1900 || year > 2500) return false;
    const QDate date(year, field(4, 2, 1), field(6, 2, 1));
    const QTime time(field(8, 2, 0), field(10, 2, 0), field(12, 2, 0), field(14, 3, 0));
    if (!date.isValid() || !time.isValid()) return false;
    const Qt::TimeSpec zone = LooksLikeUtcTimestamp(text) ? Qt::UTC : Qt::LocalTime;
    const QDateTime from(date, time, zone);
    QDateTime to;
    switch (length) {
    case 4: to = from.addYears(1); break;
    case 6: to = from.addMonths(1); break;
    case 8: to = from.addDays(1); break;
    case 10: to = from.addSecs(3600); break;
    case 12: to = from.addSecs(60); break;
    case 14: to = from.addSecs(1); break;
    default: to = from.addMSecs(1); break;
    }
    start = from.toUTC();
    end = to.toUTC();
    return start.isValid() && end.isValid() && start < end;
}

int SnapshotJumpController::LowerBoundByDescendingSortKey(const QList<SnapshotListItem>& rows, const QDateTime& time) {
    const qint64 key = time.toMSecsSinceEpoch();
    int lo = 0;
    int hi = static_cast<int>(rows.size());
    // Rows before lo have keys at or after the time, rows from hi on are earlier. For keys 50, 40,
    // 30 and time 40 the result is 2, as an equal key does not count as earlier.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (SortKey(rows[mid]) < key) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

bool SnapshotJumpController::TryFindFirstInUtcRange(const QList<SnapshotListItem>& rows, const QDateTime& start,
                                                    const QDateTime& end, const CancellationToken& token, int& index) {
    index = -1;
    const int count = static_cast<int>(rows.size());
    if (count == 0) return false;
    const qint64 from = start.toMSecsSinceEpoch();
    const qint64 to = end.toMSecsSinceEpoch();
    // end is exclusive, so in a sorted list this lands on the newest row before it. When no row is
    // earlier the bound equals count, and the clamp brings it back to the last row.
    const int lo = std::clamp(LowerBoundByDescendingSortKey(rows, end), 0, count - 1);
    for (int i = lo; i < count; ++i) {
        if (token.IsCancellationRequested()) return false;
        const qint64 key = SortKey(rows[i]);
        if (key < from) break;
        if (key < to) {
            index = i;
            return true;
        }
    }
    // Rows slightly out of order can lie above the landing point; up to 512 of them are tested,
    // nearest first.
    for (int i = lo - 1, steps = 0; i >= 0 && steps < kBackwardTolerance; --i, ++steps) {
        if (token.IsCancellationRequested()) return false;
        const qint64 key = SortKey(rows[i]);
        if (key >= from && key < to) {
            index = i;
            return true;
        }
    }
    return false;
}

bool SnapshotJumpController::IsMatch(const SnapshotListItem& row, const QString& text, const QString& digits) {
    // contains finds an empty text in every string, so without this test each row would match.
    if (text.isEmpty()) return false;
    QuarterHourLocalTime converter;
    return Matches(row, text, digits, true, converter);
}

QString SnapshotJumpController::GetStableLocalDateDigits(const SnapshotListItem& row) {
    if (!row.CreatedUtc().isValid()) return {};
    return StableDigits(row.CreatedUtc().toLocalTime());
}

QString SnapshotJumpController::ExtractDigits(const QString& text) {
    QString digits;
    for (QChar c : text) {
        // Only 0 to 9 in ASCII count, the same characters StableDigits writes: 2024-03-05 10:20
        // gives 202403051020.
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
    }
    return digits;
}

bool SnapshotJumpController::DigitsStartsWith(const QString& source, const QString& digits) {
    if (source.isEmpty() || digits.isEmpty()) return false;
    qsizetype matched = 0;
    for (QChar c : source) {
        // Separators in the source are skipped while matching: 20240305_1015 begins with
        // 2024030510. A source that runs out first is no match.
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) continue;
        if (c != digits[matched]) return false;
        if (++matched == digits.size()) return true;
    }
    return false;
}

} // namespace kavel::gui
