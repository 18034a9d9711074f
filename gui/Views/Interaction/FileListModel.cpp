/*
 * Keeps a folder's rows as payload offsets and serves the shown ones to a view. Start binds the
 * folder, Append adds batches and Filter recomputes the matches from the stored offsets. Shown()
 * picks m_all or m_shown by m_showAll, so a change to any of the three that alters the shown rows
 * has to sit inside the matching begin and end calls. Offsets mean something only together with
 * m_folder and are dropped with it.
 */
#include "gui/Views/Interaction/FileListModel.h"

#include "core/Features/Cas/ManifestDb/TreePayloadCodec.h"
#include "gui/Styles/KavelToolTipFactory.h"

namespace kavel::gui {

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {}

QList<FileListEntryView> FileListModel::Rows() const {
    QList<FileListEntryView> rows;
    rows.reserve(Shown().size());
    for (const std::int64_t offset : Shown()) rows.append(m_folder->EntryAt(offset));
    return rows;
}

std::optional<FileListEntryView> FileListModel::RowAt(int row) const {
    if (row < 0 || row >= Shown().size()) return std::nullopt;
    return m_folder->EntryAt(Shown()[row]);
}

void FileListModel::Start(std::shared_ptr<const ListedFolder> folder, qsizetype expected, bool showAll) {
    Clear();
    m_folder = std::move(folder);
    // Set after Clear, which puts the flag back to true. The model is empty here, so no signal is
    // needed.
    m_showAll = showAll;
    // One allocation for the whole listing instead of a copy at every growth.
    m_all.reserve(expected);
}

void FileListModel::Append(const QList<std::int64_t>& rows, const QList<std::int64_t>& matches) {
    const QList<std::int64_t>& added = m_showAll ? rows : matches;
    // An insertion of zero rows would be an invalid range, so no signal is sent; the rows are
    // still kept for a later Filter.
    if (added.isEmpty()) {
        m_all.append(rows);
        return;
    }
    // Read before m_all grows, because Shown() may be m_all itself. With 10 rows shown and 3
    // matches arriving, the insertion covers rows 10 to 12.
    const int first = static_cast<int>(Shown().size());
    beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
    m_all.append(rows);
    if (!m_showAll) m_shown.append(matches);
    endInsertRows();
}

int FileListModel::Filter(const NameSearch& search) {
    QList<std::int64_t> shown;
    // A search that matches everything leaves shown empty, as m_all then serves as the shown list.
    // Otherwise names are compared in the payload without building rows, and an entry that cannot
    // be read is left out.
    if (!search.MatchesAll() && m_folder) {
        const std::span<const std::uint8_t> bytes = m_folder->Bytes();
        TreePayloadCodec::TreeEntryRef entry;
        for (const std::int64_t offset : std::as_const(m_all)) {
            if (TreePayloadCodec::TryReadEntryAt(bytes, static_cast<std::size_t>(offset), entry) &&
                search.Matches(entry.Name)) {
                shown.append(offset);
            }
        }
    }
    const bool showAll = search.MatchesAll();
    // Empty before and after: views need no reset, but the mode must still change because it
    // decides which rows a later Append shows.
    if (Shown().isEmpty() && (showAll ? m_all.isEmpty() : shown.isEmpty())) {
        m_showAll = showAll;
        return 0;
    }
    beginResetModel();
    m_showAll = showAll;
    m_shown = std::move(shown);
    endResetModel();
    return static_cast<int>(Shown().size());
}

void FileListModel::Clear() {
    // Nothing is shown, yet m_all may hold rows that did not match, so the data is dropped without
    // a reset.
    if (Shown().isEmpty()) {
        m_all.clear();
        m_shown.clear();
        m_folder.reset();
        m_showAll = true;
        return;
    }
    beginResetModel();
    m_all.clear();
    m_shown.clear();
    m_folder.reset();
    m_showAll = true;
    endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Shown().size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    // m_folder is used below without a test: a row can exist only after Start has set the folder.
    if (!index.isValid() || index.row() >= Shown().size()) return {};
    const std::int64_t offset = Shown()[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return m_folder->NameAt(offset);
    case Qt::ToolTipRole:
        return KavelToolTipFactory::CreateText(m_folder->EntryAt(offset).RelativePath());
    case RelativePathRole:
        return m_folder->EntryAt(offset).RelativePath();
    case GlyphRole:
        return m_folder->EntryAt(offset).Glyph();
    case SizeTextRole:
        return m_folder->EntryAt(offset).SizeText();
    case EntryRole:
        return QVariant::fromValue(m_folder->EntryAt(offset));
    default:
        return {};
    }
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

} // namespace kavel::gui
