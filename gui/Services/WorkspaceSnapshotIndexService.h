#pragma once
// The spaces of a workspace (its snapshot folders and the current-space file) and the snapshots of
// a space as list items with their creation time rendered for the current locale.

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/Common/Base/Cancellation.h"
#include "gui/Services/GuiManifestStore.h"
#include "gui/Services/KavelGuiPathService.h"

namespace kavel::gui {

// UTC ticks (100 ns since 0001-01-01 UTC) as a UTC time; an invalid time for ticks outside
// 1..3,155,378,975,999,999,999.
QDateTime UtcFromTicks(std::int64_t ticks);

// The local time of UTC times, remembering the zone offset of each minute asked for: a list of
// thousands of snapshots converts each time without asking the system for the zone every time.
// Zone transitions fall on whole minutes. For one listing; not thread-safe.
class LocalTimeConverter {
public:
    QDateTime ToLocal(const QDateTime& utc);

private:
    std::unordered_map<qint64, int> m_offsetByMinute;
};

class SnapshotListItem {
public:
    SnapshotListItem(const QString& space, const QString& snapshotId, std::int64_t seq, std::int64_t createdUtcTicks,
                     const QString& version, std::int64_t fileCount, std::int64_t totalBytes,
                     LocalTimeConverter* converter = nullptr);

    const QString& Space() const { return m_space; }
    const QString& SnapshotId() const { return m_snapshotId; }
    std::int64_t Seq() const { return m_seq; }
    const QString& Version() const { return m_version; }
    std::int64_t FileCount() const { return m_fileCount; }
    std::int64_t TotalBytes() const { return m_totalBytes; }
    // Invalid when the creation time is unknown.
    const QDateTime& CreatedUtc() const { return m_createdUtc; }
    const QString& CreatedLocalText() const { return m_createdLocalText; }
    const QString& ListDateText() const { return m_listDateText; }
    const QString& ListMillisText() const { return m_listMillisText; }
    bool HasListMillis() const { return !m_listMillisText.isEmpty(); }

    // The local time in the locale's general form: short date and long time without the zone.
    static QString FormatGeneralDateTime(const QDateTime& local);
    // The local time in the locale's short date and long time, every one-letter day, month, hour,
    // minute and second field written with two digits (so all rows have the same width).
    static QString FormatFixedWidthListDate(const QDateTime& local, const QLocale& locale);
    static QString BuildFixedWidthGeneralPattern(const QLocale& locale);
    static QString NormalizeFixedWidthPattern(const QString& pattern);
    static void AppendQuotedLiteral(QString& out, const QString& pattern, qsizetype& position);
    static bool IsFixedWidthCandidate(QChar c);
    // The locale's long time pattern without its time-zone field.
    static QString LongTimePatternWithoutZone(const QLocale& locale);

private:
    QString m_space;
    QString m_snapshotId;
    std::int64_t m_seq;
    QString m_version;
    std::int64_t m_fileCount;
    std::int64_t m_totalBytes;
    QDateTime m_createdUtc;
    QString m_createdLocalText;
    QString m_listDateText;
    QString m_listMillisText;
};

// The snapshots of a space as list items, or why they could not be read.
struct SnapshotListRead {
    QList<SnapshotListItem> Items;
    std::optional<QString> Failure;  // the read's error; set only when the snapshots could not be read
};

// The spaces of a workspace as ListSpaces gives them, with the current-space file's name.
struct SpaceListing {
    QStringList Names;
    QString Current;  // empty when the file is missing, unreadable or blank
};

class WorkspaceSnapshotIndexService {
public:
    WorkspaceSnapshotIndexService(const KavelGuiPathService* paths, const IGuiManifestStore* store);
    virtual ~WorkspaceSnapshotIndexService() = default;

    // The snapshot folders' names (except "current") and the current-space file's name, without
    // exact duplicates, ordered as 'kavel space list' orders them (ignoring ASCII case, then
    // ordinal). Errors listing the folder raise; a bad current-space file is ignored.
    virtual QStringList ListSpaces(const QString& workspace) const;
    // The reading behind ListSpaces, without a service: the current-space file is read as kavel
    // reads it (its whole text, trimmed); token is checked before each folder entry.
    static SpaceListing ReadSpaceListing(const QString& workspace, const CancellationToken& token);
    // The completed snapshots of the space (blank: "main"), newest first.
    virtual QList<SnapshotListItem> ListSnapshots(const QString& workspace, const QString& space) const;
    // The same with the error of a read that failed (IGuiManifestStore::ReadSnapshotsLite).
    virtual SnapshotListRead ReadSnapshots(const QString& workspace, const QString& space) const;

    // The UTC time in the first 19 characters of a snapshot id ("yyyyMMdd'T'HHmmssfff'Z'").
    static bool TryParseSnapshotIdUtc(const QString& snapshotId, QDateTime& utc);

private:
    const KavelGuiPathService* m_paths;
    const IGuiManifestStore* m_store;
};

} // namespace kavel::gui
