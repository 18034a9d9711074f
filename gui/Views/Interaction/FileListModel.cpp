#include "gui/Views/Interaction/FileListModel.h"

namespace kavel::gui {

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {}

const FileListEntryView* FileListModel::RowAt(int row) const {
    return row >= 0 && row < m_rows.size() ? &m_rows[row] : nullptr;
}

void FileListModel::Append(const QList<FileListEntryView>& rows) {
    if (rows.isEmpty()) return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.append(rows);
    endInsertRows();
}

void FileListModel::Reset(QList<FileListEntryView> rows) {
    if (rows.isEmpty() && m_rows.isEmpty()) return;
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    const FileListEntryView* row = index.isValid() ? RowAt(index.row()) : nullptr;
    if (!row) return {};
    switch (role) {
    case Qt::DisplayRole:
        return row->Name();
    case Qt::ToolTipRole:
    case RelativePathRole:
        return row->RelativePath();
    case GlyphRole:
        return row->Glyph();
    case SizeTextRole:
        return row->SizeText();
    case EntryRole:
        return QVariant::fromValue(*row);
    default:
        return {};
    }
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

} // namespace kavel::gui
