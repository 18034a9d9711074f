/*
 * Turns one page of activity entries into a seven-column table and draws its cells. Reset swaps
 * the page in, and data() finds the entry through Row() and answers with text, brush or font by
 * role. The delegate reads those same roles back while painting, so the look of a cell is decided
 * in the model and only the row background and the cutting of text in the delegate. Theme fonts
 * and brushes are fetched on request, not stored here.
 */
#include "gui/Views/Activity/ActivityEntryList.h"

#include <QPainter>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

// Index, exit code, duration and short id; these also take the dimmer text brush in data().
bool IsMonoColumn(int column) { return column == 0 || column == 3 || column == 4 || column == 6; }

// The pixel size replaces the point size the theme font came with.
QFont PixelFont(bool mono, int pixels) {
    QFont font = mono ? Theme::Instance().monoFont() : Theme::Instance().uiFont();
    font.setPixelSize(pixels);
    return font;
}

} // namespace

void ActivityEntryListModel::Reset(std::vector<ActivityEntryRowView> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

// The pointer goes into m_rows, so it is valid only until the next Reset.
const ActivityEntryRowView* ActivityEntryListModel::Row(int row) const {
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<size_t>(row)] : nullptr;
}

// A table has no child rows, so a valid parent has to give 0.
int ActivityEntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ActivityEntryListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(kColumnWidths.size());
}

QVariant ActivityEntryListModel::data(const QModelIndex& index, int role) const {
    const ActivityEntryRowView* row = Row(index.row());
    if (row == nullptr) return {};
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case 0: return row->DisplayIndexText();
        case 1: return row->LocalTimeText();
        case 2: return row->ResultText();
        case 3: return row->ExitCodeText();
        case 4: return row->DurationText();
        case 5: return row->CommandLineText();
        default: return row->ShortId();
        }
    case Qt::ForegroundRole:
        // A result without a brush of its own falls through to the theme's normal text brush.
        if (column == kResultColumn && row->ResultBrush()) return *row->ResultBrush();
        return Theme::Instance().brush(IsMonoColumn(column) ? QStringLiteral("KavelTextDimBrush")
                                                            : QStringLiteral("KavelTextBrush"));
    case Qt::FontRole: return IsMonoColumn(column) ? PixelFont(true, 11) : PixelFont(false, 12);
    default: return {};
    }
}

QVariant ActivityEntryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const std::array<const char*, 7> kLabels{"Index", "Time", "Result", "Exit", "Duration", "Command",
                                                    "Short id"};
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(kLabels.size())) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kLabels[static_cast<size_t>(section)]);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

// The base class is not called, so no style background or focus frame is drawn; save and restore
// keep the font and pen from leaking into the next cell.
void ActivityRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    if ((option.state & QStyle::State_Selected) || index.row() == HoverRow) {
        painter->fillRect(option.rect, Theme::Instance().brush(QStringLiteral("KavelSideNavHoverBrush")));
    }
    const QFont font = index.data(Qt::FontRole).value<QFont>();
    const int padding = ActivityEntryListModel::kCellPadding;
    const QRect area = option.rect.adjusted(padding, 0, -padding, 0);
    painter->setFont(font);
    painter->setPen(index.data(Qt::ForegroundRole).value<QBrush>().color());
    const QString text = QFontMetrics(font).elidedText(index.data().toString(), Qt::ElideRight, area.width());
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}

// The width is 0 because the window fixes the column widths itself.
QSize ActivityRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {0, kRowHeight}; }

} // namespace kavel::gui
