/*
 * Builds a context menu for both cards and routes its clicks to one shared callback, which learns
 * from two flags which side and which action was chosen. The owner is the parent of both menus and
 * so deletes them.
 */
#include "gui/Views/Compare/CompareSideMenus.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

namespace kavel::gui {

std::pair<QMenu*, QMenu*> CompareSideMenus::Create(QWidget* owner, QWidget* leftCard, QWidget* rightCard,
                                                   std::function<void(bool isLeft, bool restore)> act) {
    const auto make = [owner, act](QWidget* card, bool isLeft) {
        auto* menu = new QMenu(owner);
        menu->setObjectName(isLeft ? QStringLiteral("SnapshotSideMenu") : QStringLiteral("TargetSideMenu"));
        QAction* restore = menu->addAction(QStringLiteral("Restore this side to workspace..."));
        QAction* extract = menu->addAction(QStringLiteral("Extract this side..."));
        // With owner as context the connection ends when owner is destroyed, so act is not called
        // after that.
        QObject::connect(restore, &QAction::triggered, owner, [act, isLeft] { act(isLeft, true); });
        QObject::connect(extract, &QAction::triggered, owner, [act, isLeft] { act(isLeft, false); });
        // The signal connected below is emitted under this policy alone.
        card->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position arrives in card coordinates, while popup takes screen ones; popup returns
        // without waiting for a choice.
        QObject::connect(card, &QWidget::customContextMenuRequested, menu,
                         [card, menu](const QPoint& at) { menu->popup(card->mapToGlobal(at)); });
        return menu;
    };
    return {make(leftCard, true), make(rightCard, false)};
}

void CompareSideMenus::SetEnabled(QMenu* menu, bool enabled) {
    if (!menu) return;
    for (QAction* action : menu->actions()) action->setEnabled(enabled);
}

} // namespace kavel::gui
