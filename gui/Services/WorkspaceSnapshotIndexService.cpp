/*
 * Supplies the lists of spaces and snapshots for a workspace, with dates ready for display. Space
 * names come from the folders on disk plus the current-space pointer; snapshots come from the
 * manifest store, whose rows become SnapshotListItem objects. Each item takes its time from the
 * stored ticks or, failing that, from its id, and formats it with patterns derived from the
 * current locale. Those patterns are cached process-wide under a mutex, while the cache of UTC
 * offsets lives for one ReadSnapshots call.
 */
#include "gui/Services/WorkspaceSnapshotIndexService.h"

#include <QFileInfo>
#include <algorithm>
#include <mutex>
#include <optional>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Text/TextUtil.h"
#include "core/Features/Space/SpaceService.h"

namespace kavel::gui {

namespace {

// Ticks here are units of 100 nanoseconds, 10,000 to the millisecond; this is their count at the
// start of 1970.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000;
constexpr std::int64_t kMaxTicks = 3155378975999999999;

// The two display patterns of the current locale, built once per locale (a list builds thousands
// of items).
struct ListPatterns {
    QLocale Locale;
    QString General;     // short date, long time without zone
    QString FixedWidth;  // the same with two-digit fields
};

// Returns a copy because another thread may replace the cached value as soon as the lock is
// released. A changed default locale is noticed on the next call and rebuilds all the patterns.
ListPatterns CurrentPatterns() {
    static std::mutex mutex;
    static std::optional<ListPatterns> cached;
    const QLocale locale;
    std::lock_guard lock(mutex);
    if (!cached || cached->Locale != locale) {
        cached = ListPatterns{locale,
                              locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') +
                                  SnapshotListItem::LongTimePatternWithoutZone(locale),
                              SnapshotListItem::BuildFixedWidthGeneralPattern(locale)};
    }
    return *cached;
}

} // namespace

// Zero, negative and too large ticks give an invalid QDateTime, which callers must test for.
// Fractions of a millisecond are dropped.
QDateTime UtcFromTicks(std::int64_t ticks) {
    if (ticks <= 0 || ticks > kMaxTicks) return {};
    const std::int64_t sinceEpoch = ticks - kUnixEpochTicks;
    // Floor division keeps times before 1970 right.
    std::int64_t ms = sinceEpoch / 10000;
    // Division truncates toward zero: one tick before the epoch gives 0 with remainder -1, so ms
    // becomes -1, the last millisecond before 1970, and not 0.
    if (sinceEpoch % 10000 < 0) --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Looks up the zone offset once per UTC minute and reuses it for other times in that minute, which
// spares repeated zone lookups in long lists. The map has no lock here, so a converter must not be
// shared between threads without one.
QDateTime LocalTimeConverter::ToLocal(const QDateTime& utc) {
    const qint64 ms = utc.toMSecsSinceEpoch();
    // Floor division again: 125,000 ms is minute 2, and -1 ms is minute -1, not 0.
    const qint64 minute = ms >= 0 ? ms / 60000 : (ms - 59999) / 60000;
    auto found = m_offsetByMinute.find(minute);
    if (found == m_offsetByMinute.end()) {
        found = m_offsetByMinute.emplace(minute, QDateTime::fromMSecsSinceEpoch(minute * 60000, Qt::UTC).toLocalTime().offsetFromUtc()).first;
    }
    // The result carries a fixed offset instead of the local zone, so its clock fields are local
    // but it holds no zone name.
    return utc.toOffsetFromUtc(found->second);
}

// The converter may be null and is used only during construction, not stored. A blank space
// becomes "main"; any other is kept untrimmed.
SnapshotListItem::SnapshotListItem(const QString& space, const QString& snapshotId, std::int64_t seq,
                                   std::int64_t createdUtcTicks, const QString& version, std::int64_t fileCount,
                                   std::int64_t totalBytes, LocalTimeConverter* converter)
    : m_space(space.trimmed().isEmpty() ? QStringLiteral("main") : space), m_snapshotId(snapshotId), m_seq(seq),
      m_version(version), m_fileCount(fileCount), m_totalBytes(totalBytes), m_listDateText(snapshotId) {
    // Ticks out of range count as unknown, so one damaged row does not fail the whole list.
    QDateTime created = UtcFromTicks(createdUtcTicks);
    // The id is tried only when the ticks are unusable. If both fail, the id itself stands in for
    // both date texts, and the UTC time and milliseconds keep their defaults.
    if (!created.isValid() && !WorkspaceSnapshotIndexService::TryParseSnapshotIdUtc(snapshotId, created)) {
        m_createdLocalText = snapshotId;
        return;
    }
    m_createdUtc = created;
    const QDateTime local = converter ? converter->ToLocal(created) : created.toLocalTime();
    const ListPatterns patterns = CurrentPatterns();
    // Padded to three digits: 7 ms gives "007".
    const QString millis = QStringLiteral("%1").arg(local.time().msec(), 3, 10, QLatin1Char('0'));
    m_createdLocalText = patterns.Locale.toString(local, patterns.General) + QStringLiteral(" (") + millis + QLatin1Char(')');
    m_listDateText = patterns.Locale.toString(local, patterns.FixedWidth);
    m_listMillisText = millis;
}

QString SnapshotListItem::FormatGeneralDateTime(const QDateTime& local) {
    const ListPatterns patterns = CurrentPatterns();
    return patterns.Locale.toString(local, patterns.General);
}

// Drops each run of t, the zone field, and the spaces before it: "HH:mm:ss t" becomes "HH:mm:ss".
// Quoted text is copied whole, so a t inside a literal survives. The final trim covers a pattern
// that starts with the zone.
QString SnapshotListItem::LongTimePatternWithoutZone(const QLocale& locale) {
    const QString pattern = locale.timeFormat(QLocale::LongFormat);
    QString out;
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('\'')) {
            AppendQuotedLiteral(out, pattern, i);
        } else if (c == QLatin1Char('t')) {
            while (i < pattern.size() && pattern[i] == QLatin1Char('t')) ++i;
            while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
        } else {
            out += c;
            ++i;
        }
    }
    return out.trimmed();
}

QString SnapshotListItem::FormatFixedWidthListDate(const QDateTime& local, const QLocale& locale) {
    return locale.toString(local, BuildFixedWidthGeneralPattern(locale));
}

QString SnapshotListItem::BuildFixedWidthGeneralPattern(const QLocale& locale) {
    return NormalizeFixedWidthPattern(locale.dateFormat(QLocale::ShortFormat)) + QLatin1Char(' ') +
           NormalizeFixedWidthPattern(LongTimePatternWithoutZone(locale));
}

// Only these letters have a two-digit form; doubling any other single character, such as a slash
// or colon, would alter the visible text.
bool SnapshotListItem::IsFixedWidthCandidate(QChar c) {
    return c == QLatin1Char('d') || c == QLatin1Char('M') || c == QLatin1Char('H') || c == QLatin1Char('h') ||
           c == QLatin1Char('m') || c == QLatin1Char('s');
}

// Position must be at a quote on entry and ends just past the literal, so the caller's loop goes
// on from there. For 'o''clock' the first pass copies 'o', sees another quote and the second pass
// copies 'clock', which keeps the doubled quote intact.
void SnapshotListItem::AppendQuotedLiteral(QString& out, const QString& pattern, qsizetype& position) {
    const QChar quote = pattern[position];
    for (;;) {
        out += pattern[position++];  // the opening quote
        while (position < pattern.size() && pattern[position] != quote) out += pattern[position++];
        if (position >= pattern.size()) return;  // unterminated: copied to the end
        out += pattern[position++];              // the closing quote
        if (position >= pattern.size() || pattern[position] != quote) return;
        // A doubled quote continues the literal.
    }
}

// Works on runs of the same character: a lone d, M, H, h, m or s is doubled and longer runs stay,
// so "M/d/yy" becomes "MM/dd/yy" while "MMM" is unchanged. Literals must be skipped first, or
// letters in quoted words would be doubled too.
QString SnapshotListItem::NormalizeFixedWidthPattern(const QString& pattern) {
    QString out;
    out.reserve(pattern.size() + 8);
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern[i];
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            AppendQuotedLiteral(out, pattern, i);
        } else if (c == QLatin1Char('\\')) {
            out += c;
            if (++i < pattern.size()) out += pattern[i++];
        } else {
            qsizetype end = i;
            while (end < pattern.size() && pattern[end] == c) ++end;
            if (end - i == 1 && IsFixedWidthCandidate(c)) out += QString(2, c);
            else out += pattern.mid(i, end - i);
            i = end;
        }
    }
    return out;
}

// Neither pointer is owned; both must stay valid as long as this service is used.
WorkspaceSnapshotIndexService::WorkspaceSnapshotIndexService(const KavelGuiPathService* paths, const IGuiManifestStore* store)
    : m_paths(paths), m_store(store) {
    if (!m_paths) throw ArgumentNullError("paths");
    if (!m_store) throw ArgumentNullError("store");
}

QStringList WorkspaceSnapshotIndexService::ListSpaces(const QString& workspace) const {
    return ReadSpaceListing(workspace, CancellationToken::None()).Names;
}

SpaceListing WorkspaceSnapshotIndexService::ReadSpaceListing(const QString& workspace, const CancellationToken& token) {
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (ws.isEmpty()) return {};
    const QString snapshots = KavelGuiPathService::Join(ws, QStringLiteral(".kavel/snapshots"));
    // Without a snapshots folder the result is empty and the current pointer is not read.
    if (!QFileInfo(snapshots).isDir()) return {};
    SpaceListing listing;
    QStringList& names = listing.Names;
    for (const posix::DirEntry& entry : posix::ListDirectory(snapshots.toStdString())) {
        token.ThrowIfCancellationRequested();
        const QString name = QString::fromStdString(entry.name);
        if (name.trimmed().isEmpty() || name == QLatin1String("current")) continue;
        // A link to a folder counts as a folder.
        if (entry.kind != posix::FileKind::Directory &&
            ((entry.kind != posix::FileKind::None && entry.kind != posix::FileKind::Symlink) ||
             !QFileInfo(snapshots + QLatin1Char('/') + name).isDir())) {
            continue;
        }
        names.append(name);
    }
    token.ThrowIfCancellationRequested();
    // The current space is listed even when it has no folder yet; if it has one, the name is now
    // in the list twice until the unique step below.
    if (const std::optional<std::string> current = SpaceService(ws.toStdString()).ReadCurrentPointerOrNull()) {
        listing.Current = QString::fromStdString(*current);
        names.append(listing.Current);
    }
    // Names are ordered without regard to case, with the exact bytes as tie-break. The tie-break
    // puts identical names side by side, which std::unique needs: "beta", "Alpha" and a current
    // "beta" end as "Alpha", "beta". "Main" and "main" both stay.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const std::string x = a.toStdString();
        const std::string y = b.toStdString();
        const int folded = TextUtil::CompareOrdinalIgnoreCase(x, y);
        return folded != 0 ? folded < 0 : x < y;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return listing;
}

// Drops the Failure value; a caller that must tell a failed read from an empty space needs
// ReadSnapshots.
QList<SnapshotListItem> WorkspaceSnapshotIndexService::ListSnapshots(const QString& workspace, const QString& space) const {
    return ReadSnapshots(workspace, space).Items;
}

SnapshotListRead WorkspaceSnapshotIndexService::ReadSnapshots(const QString& workspace, const QString& space) const {
    const QString ws = KavelGuiPathService::WorkingFolderOrEmpty(workspace);
    if (ws.isEmpty()) return {};
    const QString effective = space.trimmed().isEmpty() ? QStringLiteral("main") : space.trimmed();
    const GuiSnapshotLiteListing read = m_store->ReadSnapshotsLite(ws, effective, std::nullopt);
    SnapshotListRead listing;
    // Passed on beside whatever rows the store returned, so a failure does not discard them here.
    listing.Failure = read.Failure;
    listing.Items.reserve(read.Rows.size());
    // Shared by all the rows of this call, so snapshots made in the same minute need one zone
    // lookup.
    LocalTimeConverter converter;
    for (const auto& row : read.Rows) {
        listing.Items.append(SnapshotListItem(row.Space, row.SnapshotId, row.Seq, row.CreatedUtcTicks, row.Version,
                                              row.FileCount, row.TotalBytes, &converter));
    }
    return listing;
}

// Reads the first 19 characters as four digits of year, two each of month and day, T, two each of
// hour, minute and second, three of milliseconds, and Z; whatever follows is ignored.
// "T091530123Z" gives 09:15:30.123. On failure utc is left invalid.
bool WorkspaceSnapshotIndexService::TryParseSnapshotIdUtc(const QString& snapshotId, QDateTime& utc) {
    utc = QDateTime();
    if (snapshotId.trimmed().isEmpty() || snapshotId.size() < 19) return false;
    const QString head = snapshotId.left(19);
    auto digits = [&](int from, int count, int& value) {
        value = 0;
        for (int i = from; i < from + count; ++i) {
            const QChar c = head[i];
            // Compared with ASCII digits only, so digits of other scripts are refused instead of
            // giving wrong values.
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
            value = value * 10 + (c.unicode() - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, ms;
    if (!digits(0, 4, year) || !digits(4, 2, month) || !digits(6, 2, day) || head[8] != QLatin1Char('T') ||
        !digits(9, 2, hour) || !digits(11, 2, minute) || !digits(13, 2, second) || !digits(15, 3, ms) ||
        head[18] != QLatin1Char('Z') || year < 1) {
        return false;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    // Digits alone do not make a date: month 13, day 30 of February or hour 24 is rejected here.
    if (!date.isValid() || !time.isValid()) return false;
    utc = QDateTime(date, time, Qt::UTC);
    return true;
}

} // namespace kavel::gui
