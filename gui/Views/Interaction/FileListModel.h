#pragma once
// The file list of the Files tab: every row of the listed folder and the rows shown (those that
// match the search). A batch of rows arrives with one insertion, so a large folder never adds rows
// one by one. A row is the offset of its entry in the listed folder's payload (ListedFolder); the
// texts of a row are built when a view asks for them, and while every row is shown the shown rows
// are the folder's rows themselves. UI thread only.

#include <QAbstractListModel>
#include <QList>
#include <memory>
#include <optional>

#include "gui/Views/Interaction/FileListEntryView.h"
#include "gui/Views/Interaction/ListedFolder.h"
#include "gui/Views/Interaction/NameSearch.h"

namespace kavel::gui {

class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int GlyphRole = Qt::UserRole + 1;
    static constexpr int SizeTextRole = Qt::UserRole + 2;
    static constexpr int RelativePathRole = Qt::UserRole + 3;
    static constexpr int EntryRole = Qt::UserRole + 4;  // the FileListEntryView

    explicit FileListModel(QObject* parent = nullptr);

    // Every shown row, built (meant for small lists).
    QList<FileListEntryView> Rows() const;
    // The shown row, or nothing outside the shown rows.
    std::optional<FileListEntryView> RowAt(int row) const;
    const std::shared_ptr<const ListedFolder>& Folder() const { return m_folder; }
    // The rows of the listed folder, shown or not.
    qsizetype FolderRowCount() const { return m_all.size(); }

    // Starts the rows of folder (none yet, room for expected): shown as they arrive when showAll,
    // else only the matches each batch brings.
    void Start(std::shared_ptr<const ListedFolder> folder, qsizetype expected, bool showAll);
    // Adds a batch of the folder's rows and those of them that match (ignored while every row is
    // shown): one insertion of the newly shown rows.
    void Append(const QList<std::int64_t>& rows, const QList<std::int64_t>& matches);
    // Shows the rows whose names match search (every row for a blank one): one reset. Gives the
    // number of rows shown.
    int Filter(const NameSearch& search);
    void Clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const QList<std::int64_t>& Shown() const { return m_showAll ? m_all : m_shown; }

    std::shared_ptr<const ListedFolder> m_folder;
    QList<std::int64_t> m_all;    // entry offsets in m_folder's payload
    QList<std::int64_t> m_shown;  // the matching ones, unless every row is shown
    bool m_showAll = true;
};

} // namespace kavel::gui
