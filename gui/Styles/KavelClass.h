#pragma once
// The style classes of a widget (its "kavelClass" property, which the style sheet selects on) and
// its painting opacity. The few widgets whose look the style sheet cannot give have files of their
// own beside this one: KavelPathIcon, SideNavButton and KavelItemDelegate.

#include <QString>
#include <QWidget>

namespace kavel::gui {

// The style classes of a widget: the space-separated "kavelClass" property.
bool HasKavelClass(const QWidget* widget, const QString& name);
// Adds (on) or removes a class and re-polishes the widget so the style sheet applies at once.
// "HeaderMeta" and "HeaderMetaPath" also set their opacity (0.9 and 0.95).
void SetKavelClass(QWidget* widget, const QString& name, bool on = true);
// Sets the opacity of a widget's painting (1 removes the effect).
void SetWidgetOpacity(QWidget* widget, qreal opacity);

} // namespace kavel::gui
