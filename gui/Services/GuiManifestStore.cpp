/*
 * Answers queries about a workspace's snapshots and trees from its manifest database. A query
 * resolves the database path through ExistingDb, opens a connection with OpenManifest, hands it to
 * the core readers and turns their std::string rows into Qt ones. The overview and the tree root
 * share their guards in ReadCompletedSnapshot, the listing keeps the error text, and a tree
 * payload may have to come from an object file instead. The path service pointer is the one piece
 * of state kept between calls; it is borrowed, so the service must outlive the store.
 */
#include "gui/Services/GuiManifestStore.h"

#include <QDir>
#include <QFileInfo>

#include "core/Common/Base/Errors.h"
#include "core/Common/Posix/Posix.h"
#include "core/Common/Sqlite/Sqlite.h"
#include "core/Common/Workspace/KavelPaths.h"
#include "core/Features/Cas/ManifestDb/ManifestDb.h"
#include "core/Features/Cas/ManifestDb/ManifestDbReader.h"
#include "core/Features/Cas/ManifestDb/ManifestDbSchema.h"
#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "core/Features/Cas/ManifestDb/TreeRowLookup.h"
#include "core/Features/Cas/ZstdTreeObjectStore.h"
#include "gui/Services/GuiSqlite.h"

namespace kavel::gui {

namespace {

// Blank and padded names are settled before the query: " docs " reads the space "docs", and "   "
// reads "main".
QString EffectiveSpace(const QString& space) {
    const QString trimmed = space.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

// Compares with ASCII ranges in either case, so digits of other scripts do not pass.
// TryGetTreePayload asks this before it looks for an object file.
bool IsTreeHash(const QString& hash) {
    if (hash.size() != 64) return false;
    for (const QChar c : hash) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('F')))) {
            return false;
        }
    }
    return true;
}

QString ToQString(const std::string& text) { return QString::fromStdString(text); }
// An absent value stays absent instead of becoming an empty string, so the overview row can tell
// the two apart.
std::optional<QString> ToQString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return ToQString(*text);
}

// The braces fill GuiSnapshotLiteRow by position, so the order here must follow the order of its
// fields; swapping two of the strings or two of the numbers would still compile. A missing tick,
// file or byte count becomes 0 and can no longer be told from a recorded 0.
GuiSnapshotLiteRow ToLiteRow(const ManifestSnapshotLiteRow& row) {
    return {row.Seq,
            ToQString(row.Space),
            ToQString(row.SnapshotId),
            ToQString(row.Version),
            row.CreatedUtcTicks.value_or(0),
            row.FileCount.value_or(0),
            row.TotalBytes.value_or(0)};
}

// A read-only connection to the manifest; one of another schema version is not read (it throws).
SqliteConnection OpenManifest(const QString& path) {
    auto connection = OpenReadOnly(path);
    // The version is asked of the connection just opened, before any row is read. The throw closes
    // that connection while unwinding and ends in the callers' handlers: ReadSnapshotsLite passes
    // the message on, the others give nothing.
    if (ManifestDb::NeedsRebuild(connection)) throw InvalidDataError(ManifestDb::OtherSchemaVersionMessage(connection));
    return connection;
}

} // namespace

SqliteGuiManifestStore::SqliteGuiManifestStore(const KavelGuiPathService* paths) : m_paths(paths) {
    // Refused here because ExistingDb uses the pointer without a check of its own.
    if (!m_paths) throw ArgumentNullError("paths");
}

std::optional<QString> SqliteGuiManifestStore::ExistingDb(const QString& workspace) const {
    return ExistingWorkspaceDb(workspace, [this](const QString& ws) { return m_paths->GetManifestDbPath(ws); });
}

QList<GuiSnapshotLiteRow> SqliteGuiManifestStore::ListSnapshotsLite(const QString& workspace, const QString& space,
                                                                    std::optional<int> limit) const {
    // Drops the Failure text, so a failed read and a space without snapshots both look like an
    // empty list to this caller.
    return ReadSnapshotsLite(workspace, space, limit).Rows;
}

GuiSnapshotLiteListing SqliteGuiManifestStore::ReadSnapshotsLite(const QString& workspace, const QString& space,
                                                                 std::optional<int> limit) const {
    const auto db = ExistingDb(workspace);
    if (!db) {
        // A file that is there but cannot be looked at (a manifests folder the user may not read) is
        // no missing one.
        if (workspace.trimmed().isEmpty()) return {};
        // Made absolute in the same way as ExistingFile does it, so a message names the very file
        // that was tried.
        const std::string path = QDir(m_paths->GetManifestDbPath(workspace)).absolutePath().toStdString();
        try {
            posix::Lstat(path);
        } catch (const IoError& error) {
            return {{}, QString::fromStdString(ManifestDb::CannotBeReadMessage(path, error.ErrorNumber()))};
        } catch (...) {
        }
        return {};
    }
    // Stands outside the try, so a bad limit reaches the caller as an exception and does not turn
    // into a Failure text. An absent limit passes.
    if (limit && *limit <= 0) throw ArgumentOutOfRangeError("limit", "limit must be > 0.");
    try {
        auto connection = OpenManifest(*db);
        // The rows come from the table itself: an index of snapshots that disagrees with it would
        // list another space's rows, or one snapshot's id with another's seq (and so its overview
        // and files).
        const auto rows = ManifestDbReader::ReadSnapshotsLite(connection, ManifestDbReader::ProbeSchema(connection),
                                                              EffectiveSpace(space).toStdString(), false, limit);
        GuiSnapshotLiteListing listing;
        listing.Rows.reserve(static_cast<qsizetype>(rows.size()));
        for (const auto& row : rows) listing.Rows.append(ToLiteRow(row));
        return listing;
    } catch (const std::exception& error) {
        // A lock that outlasts the busy timeout, a damaged file and another schema version all end
        // here. Rows converted before the error go away with the local listing, so a caller gets
        // either the whole result or none of it.
        return {{}, QString::fromUtf8(error.what())};
    } catch (...) {
        // An exception of another type carries no text, yet Failure must be set, or the result
        // would read as a space without snapshots.
        return {{}, QStringLiteral("An unknown error.")};
    }
}

// Callers name Row and let Read be deduced from their lambda. The definition can stay in this
// source file because the member is private and its uses are below.
template <typename Row, typename Read>
std::optional<Row> SqliteGuiManifestStore::ReadCompletedSnapshot(const QString& workspace, std::int64_t seq,
                                                                 Read read) const {
    if (seq <= 0) return std::nullopt;
    const auto db = ExistingDb(workspace);
    if (!db) return std::nullopt;
    try {
        auto connection = OpenManifest(*db);
        // The connection closes when this block ends, so read must return values that own their
        // data and refer to nothing of the connection.
        return read(connection);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<GuiSnapshotOverviewRow> SqliteGuiManifestStore::TryGetSnapshotOverview(const QString& workspace,
                                                                                     std::int64_t seq) const {
    return ReadCompletedSnapshot<GuiSnapshotOverviewRow>(
        workspace, seq, [seq](SqliteConnection& connection) -> std::optional<GuiSnapshotOverviewRow> {
            const auto row = ManifestDbReader::ReadSnapshotRecord(connection, seq);
            // A row with any other status is treated as if it were not there, so the caller cannot
            // tell an unfinished snapshot from an unknown seq.
            if (!row || !IsCompleteStatus(row->Status)) return std::nullopt;
            // The inner braces fill the GuiSnapshotLiteRow base, the rest the overview's own
            // fields, again by position. Unlike in ToLiteRow, the ticks and counts need no
            // fallback.
            return GuiSnapshotOverviewRow{{row->Seq, ToQString(row->Space), ToQString(row->SnapshotId),
                                           ToQString(row->Version), row->CreatedUtcTicks, row->FileCount,
                                           row->TotalBytes},
                                          ToQString(row->RootTreeHash),
                                          ToQString(row->NewFileContentHashAlg),
                                          ToQString(row->NewFileContentHash),
                                          row->NewFileContentCount,
                                          row->NewFileContentBytes};
        });
}

std::optional<GuiSnapshotTreeRootRow> SqliteGuiManifestStore::TryGetSnapshotTreeRoot(const QString& workspace,
                                                                                     std::int64_t seq) const {
    return ReadCompletedSnapshot<GuiSnapshotTreeRootRow>(
        workspace, seq, [seq](SqliteConnection& connection) -> std::optional<GuiSnapshotTreeRootRow> {
            // A row without a root tree fails the read.
            const auto row =
                ManifestDbReader::ReadSnapshotTreeMeta(connection, ManifestDbReader::ProbeSchema(connection), seq);
            // The status may be absent here, so that is tested before it is dereferenced; a row
            // without one counts as not completed.
            if (!row.Status || !IsCompleteStatus(*row.Status)) return std::nullopt;
            const QString root = ToQString(row.RootTreeHash);
            // Keeps the promise that RootTreeHash is never blank. Trimming serves only the test;
            // the hash goes out as it was stored.
            if (root.trimmed().isEmpty()) return std::nullopt;
            return GuiSnapshotTreeRootRow{row.Seq, ToQString(row.Space), ToQString(row.SnapshotId), row.CaseSensitive,
                                          root};
        });
}

std::optional<QByteArray> SqliteGuiManifestStore::TryGetTreePayload(const QString& workspace, const QString& treeHash) const {
    if (treeHash.trimmed().isEmpty()) return std::nullopt;
    const auto db = ExistingDb(workspace);
    if (!db) return std::nullopt;
    // A payload that is not its tree's (the row's or the tree object file's) reads as none.
    const std::string hash = treeHash.toStdString();
    // Declared outside the try so that the row outlives the connection, which is closed before any
    // object file is opened.
    std::optional<TreeRowLookup::Row> row;
    try {
        auto connection = OpenManifest(*db);
        row = TreeRowLookup(connection).Find(hash);
    } catch (...) {
        return std::nullopt;
    }
    if (!row) return std::nullopt;
    // This QByteArray constructor copies the bytes, so the result stays valid once the row or the
    // loaded tree is gone.
    auto toBytes = [](const std::vector<std::uint8_t>& bytes) {
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    };
    // A payload held in the row returns before the IsTreeHash test, which therefore guards only
    // the file lookup below.
    if (!row->IsExternal()) return toBytes(row->Payload);
    // Large (or spooled) trees are kept as tree object files.
    if (!IsTreeHash(treeHash)) return std::nullopt;
    // The row's entry count sets the largest payload LoadTree is asked to accept, so the bound for
    // the file comes from the database and not from the file itself. Any error on the way gives
    // nothing, as for an unknown tree.
    try {
        ZstdTreeObjectStore objects(KavelPaths::GetTreeStoreRoot(workspace.toStdString()), 0);
        return toBytes(objects.LoadTree(hash, TreePayloadCodec::MaxPayloadSize(row->EntryCount)));
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace kavel::gui
