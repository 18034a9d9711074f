#pragma once
// The short texts and colours of the activity window: times, durations, sizes, hashes and result
// words of activity entries as the list, the header and the details pane show them, and the
// immutable row of the entry list. Every function is total: any value a log can hold gives a text.
// Numbers use the invariant culture; times are shown in the local time zone.

#include <QBrush>
#include <QString>
#include <cstdint>
#include <optional>

#include "gui/Services/GuiActivityStore.h"

namespace kavel::gui {

class ActivityWindowText {
public:
    ActivityWindowText() = delete;

    // The largest tick value that is still an instant (the end of year 9999).
    static constexpr std::int64_t kMaxTicks = 3155378975999999999LL;
    // The largest duration a time span holds, in milliseconds.
    static constexpr std::int64_t kMaxSpanMs = 922337203685477LL;

    // "yyyy-MM-dd HH:mm:ss" of UTC ticks in local time; "-" for 0 or less and beyond kMaxTicks.
    static QString FormatLocalTime(std::int64_t ticks);
    // "250 ms", "1.5 s", "01:00.000", "25:01:01.001"; "-" below 0 and beyond kMaxSpanMs.
    static QString FormatDuration(std::int64_t ms);
    // "0 B", "512 B", "1.5 KiB", "128 MiB", "1 GiB".
    static QString FormatBytes(std::int64_t bytes);
    // The trimmed text cut to max characters (max above 0); "-" for a blank text.
    static QString Compact(const std::optional<QString>& text, int max);
    // The first 16 characters of a hash; "-" for a blank one.
    static QString FormatHashCompact(const std::optional<QString>& hash);
    // The known result words in lower case ("cancelled" as "canceled"); others trimmed; "-" for blank.
    static QString FormatResult(const std::optional<QString>& result);
    // The status brush of a result word (compared untrimmed, ASCII case ignored); none for others.
    static std::optional<QBrush> ResolveResultBrush(const std::optional<QString>& result);
    // The theme brush of a key; none when the key names no brush or there is no application.
    static std::optional<QBrush> ResolveBrush(const QString& key);
};

// One row of the entry list, formatted once when it is built.
class ActivityEntryRowView {
public:
    explicit ActivityEntryRowView(const GuiActivityEntry& entry);

    const QString& DisplayIndexText() const { return m_displayIndexText; }
    const QString& LocalTimeText() const { return m_localTimeText; }
    const QString& ResultText() const { return m_resultText; }
    const std::optional<QBrush>& ResultBrush() const { return m_resultBrush; }
    const QString& ExitCodeText() const { return m_exitCodeText; }
    const QString& DurationText() const { return m_durationText; }
    const QString& CommandLineText() const { return m_commandLineText; }
    const QString& ShortId() const { return m_shortId; }
    const GuiActivityEntry& Entry() const { return m_entry; }

private:
    QString m_displayIndexText;
    QString m_localTimeText;
    QString m_resultText;
    std::optional<QBrush> m_resultBrush;
    QString m_exitCodeText;
    QString m_durationText;
    QString m_commandLineText;
    QString m_shortId;
    GuiActivityEntry m_entry;
};

} // namespace kavel::gui
