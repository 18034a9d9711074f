/*
 * Keeps a widget's classes as one space-separated string property, split on each query and
 * rejoined on each change. A change also makes the style look at the widget again.
 */
#include "gui/Styles/KavelClass.h"

#include <QGraphicsOpacityEffect>
#include <QStyle>

namespace kavel::gui {

namespace {

QStringList ClassesOf(const QWidget* widget) {
    return widget->property("kavelClass").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

bool HasKavelClass(const QWidget* widget, const QString& name) {
    return widget != nullptr && ClassesOf(widget).contains(name);
}

// The widget must not be null. It owns its effect, and setting another, or null, deletes the
// previous one.
void SetWidgetOpacity(QWidget* widget, qreal opacity) {
    if (opacity >= 1) {
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(opacity);
    widget->setGraphicsEffect(effect);
}

void SetKavelClass(QWidget* widget, const QString& name, bool on) {
    if (widget == nullptr || name.isEmpty()) return;
    QStringList classes = ClassesOf(widget);
    // Already in the wanted state: returning here prevents duplicates and a needless re-polish.
    if (classes.contains(name) == on) return;
    if (on) {
        classes << name;
    } else {
        classes.removeAll(name);
    }
    widget->setProperty("kavelClass", classes.join(QLatin1Char(' ')));
    if (name == QLatin1String("HeaderMeta")) SetWidgetOpacity(widget, on ? 0.9 : 1);
    if (name == QLatin1String("HeaderMetaPath")) SetWidgetOpacity(widget, on ? 0.95 : 1);
    // Qt does not re-evaluate property selectors when a dynamic property changes, so the style is
    // detached and applied again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace kavel::gui
