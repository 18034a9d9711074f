#include "gui/Views/Maintenance/SpaceWindow.h"

#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <functional>

#include "gui/Actions/ActionUi.h"
#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Services/FutureCoroutine.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/KavelWidgets.h"
#include "gui/Styles/Theme.h"
#include "gui/Views/Widgets/WindowFocus.h"
#include "ui_SpaceWindow.h"

namespace kavel::gui {

namespace {

// The row template: 8 below each row, padding 12 x 10, a 6 px dot, 10 between the columns, and the
// badge's padding 8 x 2 inside its 1 px border.
constexpr int kRowGap = 8;
constexpr int kPadX = 12;
constexpr int kPadY = 10;
constexpr int kDot = 6;
constexpr int kColumnGap = 10;
constexpr int kBadgePadX = 8;
constexpr int kBadgePadY = 2;
const char* const kCurrentText = "Current";

QFont RowFont(int pixelSize) {
    QFont font = Theme::Instance().uiFont();
    font.setPixelSize(pixelSize);
    return font;
}

QColor BrushColor(const char* key) { return Theme::Instance().brush(QLatin1String(key)).color(); }

} // namespace

QString SpaceItem::ToString() const {
    return QStringLiteral("SpaceItem { Name = ") + Name + QStringLiteral(", IsCurrent = ") +
           (IsCurrent ? QStringLiteral("True") : QStringLiteral("False")) + QStringLiteral(" }");
}

// ---- model and row delegate

void SpaceListModel::SetItems(QList<SpaceItem> items) {
    beginResetModel();
    m_items = std::move(items);
    endResetModel();
}

int SpaceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_items.size());
}

QVariant SpaceListModel::data(const QModelIndex& index, int role) const {
    if (index.parent().isValid() || index.row() < 0 || index.row() >= m_items.size()) return {};
    const SpaceItem& item = m_items[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return item.Name;
    case Qt::ToolTipRole: return KavelToolTipFactory::CreateText(item.Name);
    case IsCurrentRole: return item.IsCurrent;
    default: return {};
    }
}

QSize SpaceRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    const int name = QFontMetrics(RowFont(15)).height();
    const int badge = QFontMetrics(RowFont(11)).height() + 2 * kBadgePadY + 2;
    return {0, kPadY + std::max(name, badge) + kPadY + kRowGap};
}

void SpaceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect row = option.rect.adjusted(0, 0, 0, -kRowGap);
    if (selected) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(row), 10, 10);
        painter->fillPath(shape, Theme::Instance().brush(QStringLiteral("KavelSideNavHoverBrush")));
    }
    const QRect content = row.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    const int middle = content.center().y();

    // The badge first: the name takes what is left between the dot and it.
    int nameRight = content.right();
    if (index.data(SpaceListModel::IsCurrentRole).toBool()) {
        const QFont font = RowFont(11);
        const QFontMetrics metrics(font);
        const QString text = QString::fromLatin1(kCurrentText);
        const int width = metrics.horizontalAdvance(text) + 2 * kBadgePadX + 2;
        const int height = metrics.height() + 2 * kBadgePadY + 2;
        const QRectF badge(content.right() + 1 - width + 0.5, middle - height / 2.0 + 0.5, width - 1, height - 1);
        painter->setPen(QPen(BrushColor("KavelAccentSoftBrush"), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
        painter->setFont(font);
        painter->setPen(BrushColor("KavelSideNavHoverForegroundBrush"));
        painter->drawText(badge, Qt::AlignCenter, text);
        nameRight = content.right() - width - kColumnGap;
    }

    painter->setPen(Qt::NoPen);
    painter->setBrush(BrushColor(selected ? "KavelSideNavHoverForegroundBrush" : "KavelBorderBrush"));
    painter->drawEllipse(QRectF(content.left(), middle - kDot / 2.0, kDot, kDot));

    const QFont nameFont = RowFont(15);
    const QFontMetrics nameMetrics(nameFont);
    const QRect nameRect(content.left() + kDot + kColumnGap, content.top(),
                         std::max(0, nameRight - (content.left() + kDot + kColumnGap) + 1), content.height());
    painter->setFont(nameFont);
    painter->setPen(BrushColor(selected ? "KavelSideNavHoverForegroundBrush" : "KavelTextFaintBrush"));
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameRect.width()));
    painter->restore();
}

// ---- window

SpaceWindow::SpaceWindow(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui::SpaceWindow>()) {
    InitializeComponent();
}

SpaceWindow::SpaceWindow(std::optional<QString> workspacePath, std::shared_ptr<WorkspaceEditSpaceAction> editSpace,
                         QWidget* parent)
    : SpaceWindow(parent) {
    m_workspacePath = workspacePath.value_or(QString());
    if (!editSpace) throw ArgumentNullError("editSpace");
    m_action = std::move(editSpace);
    ReloadSpacesAsync();
}

SpaceWindow::~SpaceWindow() = default;

void SpaceWindow::InitializeComponent() {
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(760, 570);
    SetWidgetOpacity(m_ui->SpacesHeaderText, 0.9);
    m_model = new SpaceListModel(this);
    m_ui->SpacesList->setModel(m_model);
    m_ui->SpacesList->setItemDelegate(new SpaceRowDelegate(m_ui->SpacesList));

    connect(m_ui->CreateButton, &QPushButton::clicked, this, [this] { CreateButton_Click(); });
    connect(m_ui->RenameButton, &QPushButton::clicked, this, [this] { RenameButton_Click(); });
    connect(m_ui->SwitchButton, &QPushButton::clicked, this, [this] { SwitchButton_Click(); });
    connect(m_ui->DeleteButton, &QPushButton::clicked, this, [this] { DeleteButton_Click(); });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, [this] { CloseButton_Click(); });
    connect(m_ui->SpacesList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { OnContextMenuRequested(position); });
    FocusOnEachActivation(this, [this] { m_ui->SpacesList->setFocus(Qt::OtherFocusReason); });
}

QFuture<void> SpaceWindow::ReloadSpacesAsync() {
    if (!m_action) co_return;
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const quint64 generation = ++m_reloadGeneration;
    const QPointer<SpaceWindow> self(this);
    std::optional<QList<WorkspaceEditSpaceAction::SpaceSnapshot>> listed;
    try {
        auto listing = action->TryListAsync(this, m_workspacePath);
        listed = co_await listing;
    } catch (...) {
        // The action reports what it can; anything else leaves the list empty.
    }
    // A newer reload owns the list (the window may also be gone).
    if (!self || generation != m_reloadGeneration) co_return;
    QList<SpaceItem> items;
    if (listed) {
        for (const WorkspaceEditSpaceAction::SpaceSnapshot& space : *listed) items.append({space.Name, space.IsCurrent});
    }
    int selected = -1;
    for (qsizetype i = 0; i < items.size() && selected < 0; ++i) {
        if (items[i].IsCurrent) selected = static_cast<int>(i);
    }
    if (selected < 0 && !items.isEmpty()) selected = 0;
    m_model->SetItems(items);
    if (selected >= 0) m_ui->SpacesList->setCurrentIndex(m_model->index(selected));
}

std::optional<SpaceItem> SpaceWindow::GetSelected() const {
    const QModelIndexList rows = m_ui->SpacesList->selectionModel()->selectedIndexes();
    if (rows.isEmpty()) return std::nullopt;
    const int row = rows.first().row();
    if (row < 0 || row >= m_model->Items().size()) return std::nullopt;
    return m_model->Items()[row];
}

void SpaceWindow::SetOperationRunning(bool running) {
    m_operationRunning = running;
    for (QPushButton* button : {m_ui->CreateButton, m_ui->RenameButton, m_ui->SwitchButton, m_ui->DeleteButton}) {
        button->setEnabled(!running);
    }
}

QFuture<void> SpaceWindow::RunOperationAsync(std::function<QFuture<bool>()> operation, QLineEdit* box) {
    if (m_operationRunning) co_return;
    const QPointer<SpaceWindow> self(this);
    const QPointer<QLineEdit> input(box);
    SetOperationRunning(true);
    bool ok = false;
    try {
        auto run = operation();
        ok = co_await run;
    } catch (...) {
        // The action has shown what went wrong; the window stays as it was.
    }
    if (!self) co_return;
    if (ok) {
        if (input) input->clear();
        auto reload = ReloadSpacesAsync();
        co_await reload;
        if (!self) co_return;
    }
    SetOperationRunning(false);
}

QFuture<void> SpaceWindow::CreateButton_Click() {
    if (!m_action) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString name = m_ui->NewSpaceNameBox->text().trimmed();
    return RunOperationAsync([this, action, workspace, name] { return action->TryCreateAsync(this, workspace, name); },
                             m_ui->NewSpaceNameBox);
}

QFuture<void> SpaceWindow::RenameButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString oldName = selected->Name;
    const QString newName = m_ui->RenameNewNameBox->text().trimmed();
    return RunOperationAsync(
        [this, action, workspace, oldName, newName] { return action->TryRenameAsync(this, workspace, oldName, newName); },
        m_ui->RenameNewNameBox);
}

QFuture<void> SpaceWindow::SwitchButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString name = selected->Name;
    return RunOperationAsync([this, action, workspace, name] { return action->TryUseAsync(this, workspace, name); },
                             nullptr);
}

QFuture<void> SpaceWindow::DeleteButton_Click() {
    const std::optional<SpaceItem> selected = GetSelected();
    if (!m_action || !selected) return CompletedFuture();
    const std::shared_ptr<WorkspaceEditSpaceAction> action = m_action;
    const QString workspace = m_workspacePath;
    const QString name = selected->Name;
    // kavel refuses the current space and one that still holds snapshots, but an empty space goes at
    // once: the user says so first.
    return RunOperationAsync([this, action, workspace, name] { return ConfirmThenDeleteAsync(action, workspace, name); },
                             nullptr);
}

QFuture<bool> SpaceWindow::ConfirmThenDeleteAsync(std::shared_ptr<WorkspaceEditSpaceAction> action, QString workspace,
                                                  QString name) {
    const QPointer<SpaceWindow> self(this);
    auto asked = ActionUi::ConfirmAsync(action->Seams().Dialogs, this, QStringLiteral("Confirm delete"),
                                        QStringLiteral("Delete the selected space?"), QStringLiteral("Space:\n") + name);
    const bool yes = co_await asked;
    if (!yes || !self) co_return false;
    auto deleted = action->TryDeleteAsync(self, workspace, name);
    co_return co_await deleted;
}

void SpaceWindow::CloseButton_Click() { close(); }

// ---- context menu

void SpaceWindow::OnContextMenuRequested(const QPoint& position) {
    const QModelIndex index = m_ui->SpacesList->indexAt(position);
    if (!index.isValid()) return;
    // The menu belongs to the row it was opened on: that row becomes the selection.
    m_ui->SpacesList->setCurrentIndex(index);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("SpaceRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* change = menu->addAction(QStringLiteral("Change current space"));
    change->setEnabled(!m_operationRunning);
    connect(change, &QAction::triggered, this, [this] { SwitchButton_Click(); });
    menu->popup(m_ui->SpacesList->viewport()->mapToGlobal(position));
}

} // namespace kavel::gui
