#pragma once
// The rows the Files tab's list shows (those of the listed folder that match the search). A batch
// of rows arrives with one insertion, so a large folder never adds rows one by one. UI thread only.

#include <QAbstractListModel>
#include <QList>

#include "gui/Views/Interaction/FileListEntryView.h"

namespace kavel::gui {

class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int GlyphRole = Qt::UserRole + 1;
    static constexpr int SizeTextRole = Qt::UserRole + 2;
    static constexpr int RelativePathRole = Qt::UserRole + 3;
    static constexpr int EntryRole = Qt::UserRole + 4;  // the FileListEntryView

    explicit FileListModel(QObject* parent = nullptr);

    const QList<FileListEntryView>& Rows() const { return m_rows; }
    const FileListEntryView* RowAt(int row) const;
    void Append(const QList<FileListEntryView>& rows);
    void Reset(QList<FileListEntryView> rows);
    void Clear() { Reset({}); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    QList<FileListEntryView> m_rows;
};

} // namespace kavel::gui
