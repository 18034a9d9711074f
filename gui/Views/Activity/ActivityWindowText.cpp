/*
 * Turns the raw values of an activity entry or status into short display texts and brushes. The
 * time, duration, size and text helpers are stateless and answer "-" for input they cannot show,
 * with "0 B" as the counterpart for sizes. Result words pass through two separate steps, one for
 * the wording and one that maps the word to a theme key and looks it up. The row's constructor
 * runs these helpers once over an entry and keeps the outcome beside a copy of that entry, so
 * reading a row later formats nothing.
 */
#include "gui/Views/Activity/ActivityWindowText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

// Ticks at 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000LL;
// A tick is 100 ns, so 10,000 of them make a millisecond.
constexpr std::int64_t kTicksPerMs = 10000;

bool IsBlank(const std::optional<QString>& text) { return !text || text->trimmed().isEmpty(); }

bool IsWord(const QString& text, const char* word) {
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

QString Pad(std::int64_t value, int width) {
    // The width is a minimum: 5 at width 2 gives "05", while 100 hours stay "100".
    return QStringLiteral("%1").arg(static_cast<qlonglong>(value), width, 10, QLatin1Char('0'));
}

// value / divisor with at most `decimals` decimals, trailing zeros and a bare point dropped.
QString Fraction(double value, int decimals) {
    QString text = QString::number(value, 'f', decimals);
    // Without a point the zeros are significant: "100" must not shrink to "1".
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    }
    return text;
}

} // namespace

QString ActivityWindowText::FormatLocalTime(std::int64_t ticks) {
    if (ticks <= 0 || ticks > kMaxTicks) return QStringLiteral("-");
    // Floor division: instants before 1970 have negative milliseconds.
    const std::int64_t sinceEpoch = ticks - kUnixEpochTicks;
    std::int64_t ms = sinceEpoch / kTicksPerMs;
    // One tick before 1970 gives -1 / 10000 = 0 with remainder -1, so ms becomes -1 and the text
    // falls in the last second of 1969; plain truncation would show 1970.
    if (sinceEpoch % kTicksPerMs < 0) --ms;
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime();
    if (!local.isValid()) return QStringLiteral("-");
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString ActivityWindowText::FormatDuration(std::int64_t ms) {
    if (ms < 0 || ms > kMaxSpanMs) return QStringLiteral("-");
    if (ms < 1000) return QString::number(ms) + QStringLiteral(" ms");
    const std::int64_t milli = ms % 1000;
    // Below a minute the fraction is shortened; from a minute on it keeps three digits, so 60000
    // gives "01:00.000".
    if (ms < 60000) {
        QString text = QString::number(ms / 1000);
        if (milli != 0) {
            // Padding comes before the zeros are cut, to keep the place value: 1050 ms has milli
            // 50, "050", then "05", giving "1.05 s" and not "1.5 s".
            QString digits = Pad(milli, 3);
            while (digits.endsWith(QLatin1Char('0'))) digits.chop(1);
            text += QLatin1Char('.') + digits;
        }
        return text + QStringLiteral(" s");
    }
    const std::int64_t seconds = ms / 1000 % 60;
    const std::int64_t minutes = ms / 60000 % 60;
    if (ms < 3600000) return Pad(ms / 60000, 2) + QLatin1Char(':') + Pad(seconds, 2) + QLatin1Char('.') + Pad(milli, 3);
    const std::int64_t hours = std::min<std::int64_t>(ms / 3600000, 2147483647);
    // Hours run on past 24 and are not split into days.
    return Pad(hours, 2) + QLatin1Char(':') + Pad(minutes, 2) + QLatin1Char(':') + Pad(seconds, 2) + QLatin1Char('.') +
           Pad(milli, 3);
}

QString ActivityWindowText::FormatBytes(std::int64_t bytes) {
    constexpr std::int64_t kKiB = 1024;
    constexpr std::int64_t kMiB = kKiB * 1024;
    constexpr std::int64_t kGiB = kMiB * 1024;
    if (bytes <= 0) return QStringLiteral("0 B");
    if (bytes < kKiB) return QString::number(bytes) + QStringLiteral(" B");
    const double value = static_cast<double>(bytes);
    // The unit is chosen before rounding, so 1,048,575 bytes is still below kMiB and reads "1024
    // KiB".
    if (bytes < kMiB) return Fraction(value / kKiB, 1) + QStringLiteral(" KiB");
    if (bytes < kGiB) return Fraction(value / kMiB, 1) + QStringLiteral(" MiB");
    return Fraction(value / kGiB, 1) + QStringLiteral(" GiB");
}

QString ActivityWindowText::Compact(const std::optional<QString>& text, int max) {
    if (IsBlank(text)) return QStringLiteral("-");
    const QString trimmed = text->trimmed();
    // A max of 0 or less means no cut.
    if (max > 0 && trimmed.size() > max) return trimmed.left(max);
    return trimmed;
}

QString ActivityWindowText::FormatHashCompact(const std::optional<QString>& hash) {
    if (IsBlank(hash)) return QStringLiteral("-");
    return Compact(hash, 16);
}

QString ActivityWindowText::FormatResult(const std::optional<QString>& result) {
    if (IsBlank(result)) return QStringLiteral("-");
    const QString word = result->trimmed();
    for (const char* known : {"success", "failed", "fatal", "canceled"}) {
        // Returns the table's spelling, so "FAILED" is shown as "failed".
        if (IsWord(word, known)) return QString::fromLatin1(known);
    }
    if (IsWord(word, "cancelled")) return QStringLiteral("canceled");
    return word;
}

std::optional<QBrush> ActivityWindowText::ResolveResultBrush(const std::optional<QString>& result) {
    if (!result) return std::nullopt;
    if (IsWord(*result, "success")) return ResolveBrush(QStringLiteral("KavelStatusSuccessBrush"));
    if (IsWord(*result, "failed") || IsWord(*result, "fatal")) return ResolveBrush(QStringLiteral("KavelStatusFailureBrush"));
    if (IsWord(*result, "canceled") || IsWord(*result, "cancelled")) {
        return ResolveBrush(QStringLiteral("KavelWarningTextBrush"));
    }
    return std::nullopt;
}

std::optional<QBrush> ActivityWindowText::ResolveBrush(const QString& key) {
    // Tested before the theme is touched, so the formatters also work in a process without an
    // application object.
    if (QCoreApplication::instance() == nullptr) return std::nullopt;
    const QBrush brush = Theme::Instance().brush(key);
    if (brush.style() == Qt::NoBrush) return std::nullopt;
    return brush;
}

// Time zone and theme colour are fixed here; after either changes, rows must be built again to
// show it. A negative index gives an empty text, a blank command line "-", and a blank short id
// falls back to the first 12 characters of the full id.
ActivityEntryRowView::ActivityEntryRowView(const GuiActivityEntry& entry)
    : m_displayIndexText(entry.DisplayIndex >= 0 ? QStringLiteral("@") + QString::number(entry.DisplayIndex) : QString()),
      m_localTimeText(ActivityWindowText::FormatLocalTime(entry.StartedUtcTicks)),
      m_resultText(ActivityWindowText::FormatResult(entry.Result)),
      m_resultBrush(ActivityWindowText::ResolveResultBrush(entry.Result)),
      m_exitCodeText(QString::number(entry.ExitCode)),
      m_durationText(ActivityWindowText::FormatDuration(entry.DurationMs)),
      m_commandLineText(entry.CommandLine.trimmed().isEmpty() ? QStringLiteral("-") : entry.CommandLine),
      m_shortId(entry.ShortId.trimmed().isEmpty() ? ActivityWindowText::Compact(entry.Id, 12) : entry.ShortId),
      m_entry(entry) {}

} // namespace kavel::gui
