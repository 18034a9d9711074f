#pragma once
// The activity window's entry list: the model of the current page (one ActivityEntryRowView a row,
// seven columns) and the delegate that paints its rows. UI thread only.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <array>
#include <vector>

#include "gui/Views/Activity/ActivityWindowText.h"

namespace kavel::gui {

// The current page as rows of the list; the result cell takes its row's result brush.
class ActivityEntryListModel final : public QAbstractTableModel {
public:
    // The seven columns of the list and its header, 10 apart: each cell keeps 5 on either side.
    // The command column (-1) takes the width the others leave.
    static constexpr std::array<int, 7> kColumnWidths{70, 150, 82, 64, 88, -1, 116};
    static constexpr int kCellPadding = 5;
    static constexpr int kResultColumn = 2;
    static constexpr int kCommandColumn = 5;

    using QAbstractTableModel::QAbstractTableModel;

    void Reset(std::vector<ActivityEntryRowView> rows);
    // The row's entry, or null outside the page.
    const ActivityEntryRowView* Row(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<ActivityEntryRowView> m_rows;
};

// Paints whole rows: the selected and the hovered row in KavelSideNavHoverBrush, each cell's text on
// one line, cut with "..." when it does not fit.
class ActivityRowDelegate final : public QStyledItemDelegate {
public:
    static constexpr int kRowHeight = 34;

    using QStyledItemDelegate::QStyledItemDelegate;
    // The row under the pointer (-1: none), set by the window.
    int HoverRow = -1;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace kavel::gui
