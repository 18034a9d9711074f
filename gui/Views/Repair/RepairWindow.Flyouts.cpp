// The repair window: the Dry Run / Run menus that the repair, prune and clear entries open, and
// their items.
#include "gui/Views/Repair/RepairWindow.h"

#include <QFrame>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include "gui/DetachedTask.h"
#include "gui/Styles/Icons.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

// A flyout item's 13-px icon in one colour.
QPixmap IconPixmap(const QString& key, const QColor& color, qreal ratio) {
    // The pixmap is sized in device pixels but painted in logical ones: at ratio 2 it holds 26 x
    // 26 pixels, and the 13 x 13 rectangle below still fills it.
    QPixmap pixmap(QSize(13, 13) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    // An unknown key leaves the pixmap fully transparent, so the item keeps its icon space.
    if (const IconGeometry* icon = FindIconGeometry(key)) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        PaintIcon(painter, *icon, QRectF(0, 0, 13, 13), color);
    }
    return pixmap;
}

// The icon of a flyout item: dim at rest, the hover colour under the pointer (QIcon::Active).
QIcon FlyoutIcon(const QString& key, bool danger, qreal ratio) {
    const Theme& theme = Theme::Instance();
    QIcon icon;
    // The colours are read from the theme now and baked into the pixmaps, so a theme change needs
    // new icons.
    icon.addPixmap(IconPixmap(key, theme.brush(QStringLiteral("KavelTextDimBrush")).color(), ratio), QIcon::Normal);
    icon.addPixmap(IconPixmap(key,
                              theme.brush(danger ? QStringLiteral("KavelSideNavDangerHoverForegroundBrush")
                                                 : QStringLiteral("KavelSideNavHoverForegroundBrush"))
                                  .color(),
                              ratio),
                   QIcon::Active);
    return icon;
}

} // namespace

// Builds one menu with a Dry Run and a Run button for an entry. The two member pointers are the
// handlers of those buttons, and dangerRun affects only the look of Run. The returned pair is what
// ShowFlyout and FlyoutOf work with.
RepairWindow::Flyout RepairWindow::BuildFlyout(QPushButton* entry, const QString& itemPrefix, bool dangerRun,
                                               void (RepairWindow::*dryRun)(), void (RepairWindow::*run)()) {
    auto* menu = new QMenu(this);
    menu->setObjectName(entry->objectName() + QStringLiteral("Flyout"));
    menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    menu->setAttribute(Qt::WA_TranslucentBackground);
    SetKavelClass(menu, QStringLiteral("RepairActionFlyoutHost"));

    auto* panel = new QFrame(menu);
    panel->setObjectName(itemPrefix + QStringLiteral("FlyoutPanel"));
    SetKavelClass(panel, QStringLiteral("RepairActionFlyoutPanel"));
    auto* stack = new QVBoxLayout(panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    const auto item = [&](const QString& name, const QString& text, const QString& iconKey, bool danger,
                          void (RepairWindow::*handler)()) {
        auto* button = new QToolButton(panel);
        button->setObjectName(itemPrefix + name + QStringLiteral("FlyoutButton"));
        button->setText(text);
        // No icon is set here. UpdateFlyoutIcons reads these two properties back, so it has to run
        // once after the flyouts are stored in m_flyouts.
        button->setProperty("iconKey", iconKey);
        button->setProperty("dangerIcon", danger);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        button->setIconSize(QSize(13, 13));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        SetKavelClass(button, QStringLiteral("RepairActionFlyoutButton"));
        if (danger) SetKavelClass(button, QStringLiteral("RepairActionFlyoutDangerButton"));
        connect(button, &QToolButton::clicked, this, handler);
        stack->addWidget(button);
    };
    item(QStringLiteral("DryRun"), QStringLiteral("Dry Run"), QStringLiteral("IconTestTube"), false, dryRun);
    item(QStringLiteral("Run"), QStringLiteral("Run"), QStringLiteral("IconRun"), dangerRun, run);

    // The panel sits in the menu as a widget, so a click reaches the tool button and does not
    // trigger a menu action. That is why each item handler hides the menu itself.
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(panel);
    menu->addAction(action);
    return {entry, menu};
}

// Called at the end of construction and on each theme change; it draws the icons anew from the
// stored properties. The ratio is at least 1, so a pixmap is never smaller than 13 x 13.
void RepairWindow::UpdateFlyoutIcons() {
    const qreal ratio = std::max<qreal>(1, devicePixelRatioF());
    for (const Flyout& flyout : m_flyouts) {
        for (QToolButton* button : flyout.Menu->findChildren<QToolButton*>()) {
            button->setIcon(FlyoutIcon(button->property("iconKey").toString(), button->property("dangerIcon").toBool(),
                                       ratio));
        }
    }
}

// popup returns at once, and the click handler does not wait for a choice. An entry 200 wide with
// its corner at (100, 300) on the screen opens its menu at (300, 300).
void RepairWindow::ShowFlyout(const Flyout& flyout) {
    // To the right of the entry, top edges aligned.
    flyout.Menu->popup(flyout.Entry->mapToGlobal(QPoint(flyout.Entry->width(), 0)));
}

// Does nothing for an entry without a menu, such as the verify button.
void RepairWindow::HideFlyout(const QPushButton* entry) {
    if (QMenu* menu = FlyoutOf(entry)) menu->hide();
}

QMenu* RepairWindow::FlyoutOf(const QAbstractButton* entry) const {
    for (const Flyout& flyout : m_flyouts) {
        if (flyout.Entry == entry) return flyout.Menu;
    }
    return nullptr;
}

// ---- Flyout items ----

void RepairWindow::OnRepairDryRunFlyoutClick() {
    // Index 1 is the repair entry in the order set by BindControls. The menu goes first, so it is
    // not left open over a message the operation shows.
    HideFlyout(m_operationButtons[1]);
    RaiseFailureWhenDone(DryRunSelectedAsync());
}

void RepairWindow::OnRepairRunFlyoutClick() {
    HideFlyout(m_operationButtons[1]);
    RaiseFailureWhenDone(RepairSelectedAsync());
}

void RepairWindow::OnPruneDryRunFlyoutClick() {
    // Prune works on the current space and not on the selected set, so no selection is needed
    // here.
    HideFlyout(m_operationButtons[2]);
    RaiseFailureWhenDone(PruneCurrentSpaceDryRunAsync());
}

void RepairWindow::OnPruneRunFlyoutClick() {
    HideFlyout(m_operationButtons[2]);
    RaiseFailureWhenDone(PruneCurrentSpaceAsync());
}

void RepairWindow::OnClearDryRunFlyoutClick() {
    HideFlyout(m_operationButtons[3]);
    RaiseFailureWhenDone(ClearCurrentSpaceDryRunAsync());
}

void RepairWindow::OnClearRunFlyoutClick() {
    // A successful clear reloads everything and can end with the window closing itself, unlike the
    // dry run above.
    HideFlyout(m_operationButtons[3]);
    RaiseFailureWhenDone(ClearCurrentSpaceAsync());
}

} // namespace kavel::gui
