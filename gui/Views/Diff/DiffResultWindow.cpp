/*
 * Shows one diff request and turns filter, mouse and key input into changes of what the list
 * displays. ApplyRequest stores the request, fills the header, hands the three path lists to the
 * model and ends in Render. The filter box and the match-case button change m_filterText or
 * m_matchCase and come back to Render, which passes both to the model and decides on the
 * empty-state text. The row delegate paints from the model's roles. Keys enter through an
 * application-wide event filter or keyPressEvent, and both ask HandleKey. The constructor must
 * build the controls and the model before it applies the first request.
 */
#include "gui/Views/Diff/DiffResultWindow.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>
#include <QTextBlock>

#include "core/Common/Base/Errors.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Diff/DiffCompareLauncher.h"
#include "gui/Views/Diff/DiffResultListModel.h"
#include "gui/Views/Interaction/FileListEntryView.h"
#include "ui_DiffResultWindow.h"

namespace kavel::gui {

namespace {

// Looks the brush up at each call instead of keeping the colour, so rows painted after a theme
// change use the new colours.
QColor BrushColor(const char* key) { return Theme::Instance().brush(QLatin1String(key)).color(); }

// Works on a copy, so the theme's font stays as it is. The weight is set each time: a bold base
// becomes normal unless the caller passes a weight.
QFont PixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Paints the list's rows: section headers with their count badge and divider, path rows (hover
// highlight, cut with an ellipsis) and "(none)". Every row has the same height.
class DiffResultRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Width 0 is enough because the single column stretches over the view; the height equals the
    // vertical header's fixed section size.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return {0, DiffResultWindow::kRowHeight};
    }

    // The base class painting is not called, so the delegate draws no selection or focus mark; a
    // new row state has to be drawn here.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The view goes on to paint other cells with this painter, so the pen, brush, font and
        // render hint changed below must be undone. An early return would skip the restore at the
        // end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const Theme& theme = Theme::Instance();
        const QRect rect = option.rect;
        const auto kind = static_cast<DiffResultListModel::RowKind>(index.data(DiffResultListModel::RowKindRole).toInt());
        if (kind == DiffResultListModel::RowKind::Header) {
            const QFont titleFont = PixelFont(theme.uiFont(), 15);
            painter->setFont(titleFont);
            painter->setPen(BrushColor("KavelTextBrush"));
            const QString title = index.data(Qt::DisplayRole).toString();
            // Three pixels less at the bottom keep the title and its badge clear of the divider: a
            // row of 30 leaves 27 for them.
            const QRect titleRect(rect.left() + 2, rect.top(), rect.width() - 2, rect.height() - 3);
            painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter, title);
            // The count badge.
            const QFont badgeFont = PixelFont(theme.uiFont(), 10, QFont::DemiBold);
            const QFontMetrics badgeMetrics(badgeFont);
            const QString count = index.data(DiffResultListModel::CountTextRole).toString();
            // Nine pixels of padding on each side of the number: a count 24 pixels wide gives a
            // badge of 42.
            const int badgeWidth = badgeMetrics.horizontalAdvance(count) + 18;
            const int badgeHeight = badgeMetrics.height() + 6;
            // Starts 10.5 pixels after the measured title: with the title at 2 and 60 wide, the
            // badge begins at 72.5. The half pixel centres the one-pixel outline on a pixel
            // column, so antialiasing does not smear its sides.
            const QRectF badge(titleRect.left() + QFontMetrics(titleFont).horizontalAdvance(title) + 10.5,
                               titleRect.center().y() - badgeHeight / 2.0 + 0.5, badgeWidth, badgeHeight);
            painter->setPen(QPen(BrushColor("KavelDiffBadgeBorderBrush"), 1));
            painter->setBrush(BrushColor("KavelDiffBadgeBackgroundBrush"));
            // A radius of half the height makes the ends full half circles.
            painter->drawRoundedRect(badge, badgeHeight / 2.0, badgeHeight / 2.0);
            painter->setFont(badgeFont);
            painter->setPen(BrushColor("KavelDiffBadgeTextBrush"));
            painter->drawText(badge, Qt::AlignCenter, count);
            // The divider under the header.
            QColor divider = BrushColor("KavelBorderBrush");
            // Scales the brush's own alpha instead of replacing it, so a brush that is already
            // translucent gets fainter still.
            divider.setAlphaF(divider.alphaF() * 0.75);
            // QRect::bottom() is top + height - 1, so the line lies on the last pixel row inside
            // this row and is not painted over by the next one.
            painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), divider);
        } else {
            const bool path = kind == DiffResultListModel::RowKind::Path;
            // The "(none)" row also comes through this branch but never lights up, as it has no
            // menu to offer.
            const bool hover = path && (option.state & QStyle::State_MouseOver);
            if (hover) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(BrushColor("KavelSideNavHoverBrush"));
                // The inset of 2 above and below leaves a gap of 4 pixels between the highlight
                // areas of neighbouring rows.
                painter->drawRoundedRect(QRectF(rect).adjusted(0, 2, 0, -2), 6, 6);
            }
            QColor color = hover ? BrushColor("KavelTextBrush") : BrushColor("KavelTextFaintBrush");
            if (path) color.setAlphaF(color.alphaF() * 0.95);
            painter->setPen(color);
            painter->setFont(PixelFont(theme.monoFont(), 13));
            // Path text starts at 22 and "(none)" at 16. With 6 kept free on the right, a path in
            // a row 900 wide gets 872 pixels.
            const int left = path ? 16 + 6 : 16;
            const QRect textRect(rect.left() + left, rect.top(), rect.width() - left - 6, rect.height());
            // The ellipsis is measured with the painter's current font, so setFont has to come
            // before this call.
            painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              painter->fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                                textRect.width()));
        }
        painter->restore();
    }
};

// "?" for a blank part of a snapshot side's target.
QString OrQuestionMark(const std::optional<QString>& text) {
    // Only the test trims; a text that is not blank is returned with its spaces.
    return !text || text->trimmed().isEmpty() ? QStringLiteral("?") : *text;
}

// Space "main" without a snapshot id reads "main / ?".
QString TargetOf(const DiffLaunchSide& side) { return OrQuestionMark(side.Space) + QStringLiteral(" / ") + OrQuestionMark(side.SnapshotId); }

// A blank text hides the label, so an absent prefix or truncation note leaves no empty line in the
// header.
void SetInfo(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.trimmed().isEmpty());
}

} // namespace

// Order matters here: setupUi creates the controls, the checks follow, then the model and the
// connections, and ApplyRequest comes last because it uses all of them.
DiffResultWindow::DiffResultWindow(DiffResultWindowRequest request, QWidget* parent, DiffCompareOpener opener)
    : QDialog(parent), m_ui(std::make_unique<Ui::DiffResultWindow>()), m_opener(std::move(opener)) {
    m_ui->setupUi(this);
    // findChild matches both the object name and the type, so a control of another class under
    // this name fails too. The checks run before the event filter is installed.
    if (!findChild<QPushButton*>(QStringLiteral("MatchCaseButton"))) throw InvalidOperationError("MatchCaseButton not found.");
    if (!findChild<QFrame*>(QStringLiteral("MatchCaseBorder"))) throw InvalidOperationError("MatchCaseBorder not found.");
    if (!findChild<QLabel*>(QStringLiteral("MatchCaseText"))) throw InvalidOperationError("MatchCaseText not found.");
    // With the default filled in here, the menu actions can call m_opener without testing for an
    // empty function.
    if (!m_opener) m_opener = &DiffCompareLauncher::OpenCoreAsync;
    // CustomizeWindowHint turns the default title bar hints off, so only the buttons named here
    // appear.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    resize(kWidth, kHeight);

    SetWidgetOpacity(m_ui->HeaderDivider, 0.5);
    SetWidgetOpacity(m_ui->CommandChevron, 0.85);
    for (QWidget* inner : {static_cast<QWidget*>(m_ui->CommandChevron), static_cast<QWidget*>(m_ui->CommandToggleText),
                           static_cast<QWidget*>(m_ui->MatchCaseBorder), static_cast<QWidget*>(m_ui->MatchCaseText)}) {
        // Mouse events pass through these inner widgets to what lies below, so the icon and texts
        // do not take clicks meant for their button.
        inner->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A QPushButton computes its size hint from its own text and icon and ignores a layout placed
    // inside it, so the minimum has to come from that layout.
    m_ui->CommandToggleButton->setMinimumSize(m_ui->CommandToggleButton->layout()->sizeHint());
    m_ui->CommandTextBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    KavelToolTipFactory::SetText(
        m_ui->FilterBox, QStringLiteral("Filters the currently loaded list only. Aa toggles case-sensitive matching."));
    KavelToolTipFactory::SetText(m_ui->MatchCaseButton, QStringLiteral("Match case"));

    // Owned by the window through its parent. It must exist before the handlers below can run,
    // since Render and CreatePathMenu use it unchecked.
    m_model = new DiffResultListModel(this);
    // One column of rows of one height: the table view places a million rows without laying each
    // one out (a list view would walk them all on every filter change).
    QTableView* list = m_ui->PathList;
    list->setModel(m_model);
    // setItemDelegate does not take ownership; the list as parent frees the delegate.
    list->setItemDelegate(new DiffResultRowDelegate(list));
    // Hover events let the view track the row under the mouse, which reaches the delegate as
    // State_MouseOver.
    list->viewport()->setAttribute(Qt::WA_Hover);
    list->horizontalHeader()->hide();
    list->horizontalHeader()->setStretchLastSection(true);
    list->verticalHeader()->hide();
    // Fixed mode with the minimum and the default both at kRowHeight keeps the rows at 30: row
    // 1000 starts at 30,000.
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->verticalHeader()->setMinimumSectionSize(kRowHeight);
    list->verticalHeader()->setDefaultSectionSize(kRowHeight);

    connect(m_ui->CommandToggleButton, &QPushButton::clicked, this, &DiffResultWindow::ToggleCommandPanel);
    // Also fires when HandleKey clears the box, so Esc re-filters by this same path.
    connect(m_ui->FilterBox, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_filterText = text;
        Render();
    });
    connect(m_ui->MatchCaseButton, &QPushButton::clicked, this, &DiffResultWindow::ToggleMatchCase);
    // For a scroll area the position is in viewport coordinates, so indexAt takes it as it is and
    // the viewport, not the list, maps it to the screen.
    connect(m_ui->PathList, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = CreatePathMenu(m_ui->PathList->indexAt(position));
        if (menu == nullptr) return;
        // popup() returns at once, so the menu has to delete itself on closing; otherwise each
        // right-click would leave one more child until the window goes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_ui->PathList->viewport()->mapToGlobal(position));
    });
    connect(&Theme::Instance(), &Theme::changed, this, &DiffResultWindow::UpdateMatchCaseLook);
    // Ctrl+F and Esc count for the whole window, also when a child has taken the key.
    qApp->installEventFilter(this);

    ApplyRequest(std::move(request));
}

// Removed before the members are destroyed, so no key event can reach HandleKey once m_ui is gone.
DiffResultWindow::~DiffResultWindow() { qApp->removeEventFilter(this); }

// Can be called again for another result: the filter text and the match-case state stay and apply
// to the new lists, while the command panel closes.
void DiffResultWindow::ApplyRequest(DiffResultWindowRequest request) {
    m_request = std::move(request);
    // Must be set before Render below, which does nothing without it.
    m_applied = true;
    setWindowTitle(QStringLiteral("Diff Results"));
    m_ui->HeaderTitleText->setText(QStringLiteral("Diff Results"));
    // Refers to the stored request, because the parameter has been moved from.
    const DiffResultModel& result = m_request.Result;
    const DiffSummaryModel& summary = result.Summary;
    m_ui->LeftOnlyBadgeText->setText(QStringLiteral("LeftOnly: ") + FileListEntryView::FormatCount(summary.LeftOnly));
    m_ui->RightOnlyBadgeText->setText(QStringLiteral("RightOnly: ") + FileListEntryView::FormatCount(summary.RightOnly));
    m_ui->ChangedBadgeText->setText(QStringLiteral("Changed: ") + FileListEntryView::FormatCount(summary.Changed));
    m_ui->UnchangedBadgeText->setText(QStringLiteral("Unchanged: ") + FileListEntryView::FormatCount(summary.Unchanged));

    SetInfo(m_ui->LeftInfoText, QStringLiteral("Left : Snapshot (") + TargetOf(m_request.Left) + QLatin1Char(')'));
    SetInfo(m_ui->RightInfoText, m_request.Right.Kind == DiffLaunchSideKind::Workspace
                                     ? QStringLiteral("Right: Workspace (") + m_request.WorkspaceRoot + QLatin1Char(')')
                                     : QStringLiteral("Right: Snapshot (") + TargetOf(m_request.Right) + QLatin1Char(')'));
    const bool hasPrefix = result.Prefix && !result.Prefix->trimmed().isEmpty();
    SetInfo(m_ui->PrefixInfoText, hasPrefix ? QStringLiteral("Prefix: ") + *result.Prefix : QString());
    SetInfo(m_ui->TruncatedInfoText, result.Truncated ? QStringLiteral("List truncated at ") +
                                                            FileListEntryView::FormatCount(result.Limit)
                                                      : QString());
    // The text goes in first, as FitCommandBox measures the box's document.
    m_ui->CommandTextBox->setPlainText(m_request.CommandText);
    FitCommandBox();

    m_model->SetLists(result.Changed, result.RightOnly, result.LeftOnly);
    m_commandShown = false;
    UpdateCommandToggle();
    UpdateMatchCaseLook();
    Render();
}

// ---- header controls

void DiffResultWindow::ToggleCommandPanel() {
    m_commandShown = !m_commandShown;
    UpdateCommandToggle();
}

void DiffResultWindow::UpdateCommandToggle() {
    m_ui->CommandPanel->setVisible(m_commandShown);
    m_ui->CommandToggleText->setText(m_commandShown ? QStringLiteral("Hide command") : QStringLiteral("Show command"));
    m_ui->CommandChevron->setIconKey(m_commandShown ? QStringLiteral("IconChevronUp") : QStringLiteral("IconChevronDown"));
    // Measured again on showing, because the panel's width may have changed since ApplyRequest
    // measured it.
    if (m_commandShown) FitCommandBox();
}

// The command box is as high as its wrapped text, between 28 and 120.
void DiffResultWindow::FitCommandBox() {
    QPlainTextEdit* box = m_ui->CommandTextBox;
    // The floor of 100 covers a panel that has no useful width yet; a panel 960 wide gives 944.
    const int width = std::max(100, m_ui->CommandPanel->width() - 16);
    QTextDocument* document = box->document();
    document->setTextWidth(width);
    const QFontMetrics metrics(box->font());
    int lines = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // A block without a layout or with no lines laid out still counts as one line, so an empty
        // command keeps a visible box.
        lines += std::max(1, block.layout() != nullptr ? block.layout()->lineCount() : 1);
    }
    // With a line spacing of 15 and a margin of 4, three lines give 45 + 8 + 4 = 57. One line
    // gives 27 and is raised to 28; ten give 162 and are cut to 120.
    const int height = lines * metrics.lineSpacing() + 2 * static_cast<int>(document->documentMargin()) + 4;
    box->setFixedHeight(std::clamp(height, 28, 120));
}

void DiffResultWindow::ToggleMatchCase() {
    m_matchCase = !m_matchCase;
    UpdateMatchCaseLook();
    Render();
}

// Also runs on every theme change, not only when the state flips.
void DiffResultWindow::UpdateMatchCaseLook() {
    const QString on = m_matchCase ? QStringLiteral("true") : QStringLiteral("false");
    for (QWidget* widget : {static_cast<QWidget*>(m_ui->MatchCaseBorder), static_cast<QWidget*>(m_ui->MatchCaseText)}) {
        // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the widget
        // is unpolished and polished again to pick up the new value.
        widget->setProperty("matchCase", on);
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
    }
}

// ---- the lists

void DiffResultWindow::Render() {
    if (!m_applied) return;
    // The filter goes in before the counting below, because the shown counts depend on it.
    m_model->SetFilter(m_filterText, m_matchCase);
    qsizetype total = 0;
    qsizetype shown = 0;
    for (const DiffPathSection section : DiffResultListModel::kSections) {
        total += m_model->TotalCount(section);
        shown += m_model->ShownCount(section);
    }
    const bool active = m_model->FilterActive();
    QString empty;
    // An empty result wins over the filter: with no paths at all the first text shows even while a
    // filter is active. With 12 paths and none matching, the second one does.
    if (total == 0) {
        empty = QStringLiteral(
            "No listed paths. This can happen when summary-only (--no-list) was used or the diff has no path entries.");
    } else if (active && shown == 0) {
        empty = QStringLiteral("No displayed paths match the current filter.");
    }
    m_ui->EmptyStateText->setText(empty);
    m_ui->EmptyStateBorder->setVisible(total == 0 || (active && shown == 0));
}

// Headers, "(none)" rows and the empty area below the rows give null, which the caller must check.
QMenu* DiffResultWindow::CreatePathMenu(const QModelIndex& index) {
    const std::optional<DiffResultListModel::Row> row = m_model->RowAt(index.row());
    if (!index.isValid() || !row || row->Kind != DiffResultListModel::RowKind::Path) return nullptr;
    const QString path = m_model->PathAt(*row);
    const DiffPathSection section = row->Section;
    auto* menu = new QMenu(this);
    QAction* text = menu->addAction(QStringLiteral("Compare Text..."));
    // A folder has no text to compare, so only this action is disabled; the export stays
    // available.
    text->setEnabled(!path.endsWith(QLatin1Char('/')) && !path.endsWith(QLatin1Char('\\')));
    QAction* exportAction = menu->addAction(QStringLiteral("Compare Export..."));
    // Section and path are captured by value, so a re-filter while the menu is open cannot change
    // the target. The request is read only when an action is triggered.
    const auto open = [this, section, path](bool textDiff) {
        if (!m_applied) return;
        // The returned future is not kept, so the window does not wait for the comparison to end.
        m_opener(this, m_request, section, path, textDiff);
    };
    connect(text, &QAction::triggered, this, [open] { open(true); });
    connect(exportAction, &QAction::triggered, this, [open] { open(false); });
    return menu;
}

// ---- keys

bool DiffResultWindow::HandleKey(QKeyEvent* event) {
    // Only the Ctrl bit is tested, so Ctrl+Shift+F counts as well. Selecting all lets the next
    // typing replace the old filter.
    if (event->key() == Qt::Key_F && (event->modifiers() & Qt::ControlModifier)) {
        m_ui->FilterBox->setFocus(Qt::ShortcutFocusReason);
        m_ui->FilterBox->selectAll();
        return true;
    }
    // A filter of spaces only counts as blank: Esc is then not handled here and the spaces stay.
    if (event->key() == Qt::Key_Escape && !m_filterText.trimmed().isEmpty()) {
        // clear() emits textChanged, which empties m_filterText and renders before this call
        // returns.
        m_ui->FilterBox->clear();
        m_ui->FilterBox->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    return false;
}

// Installed on the application, this sees the events of every object, so it must stay cheap and
// pass on what is not its own. Returning true stops delivery, so the child with the focus never
// gets a handled key.
bool DiffResultWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        // The isWidgetType test above makes this cast valid; key events also go to objects that
        // are not widgets.
        auto* target = static_cast<QWidget*>(watched);
        // Keys of this window only (not of a menu or a window opened over it).
        if (target->window() == this && HandleKey(static_cast<QKeyEvent*>(event))) return true;
    }
    return QDialog::eventFilter(watched, event);
}

void DiffResultWindow::keyPressEvent(QKeyEvent* event) {
    if (HandleKey(event)) return;
    // Esc never closes the window.
    if (event->key() == Qt::Key_Escape) {
        // QDialog::keyPressEvent would reject the dialog on Esc, so the event ends here. This is
        // the case of a blank filter, which HandleKey declines.
        event->accept();
        return;
    }
    // The other keys keep QDialog's behaviour, such as Enter pressing the default button.
    QDialog::keyPressEvent(event);
}

} // namespace kavel::gui
