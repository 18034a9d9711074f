#include "gui/Styles/KavelToolTipFactory.h"

#include <QWidget>

namespace kavel::gui {

QString KavelToolTipFactory::CreateText(const std::optional<QString>& text) {
    // Rich text only to let Qt wrap long tips; the content itself is escaped.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.value_or(QString()).toHtmlEscaped() +
           QStringLiteral("</p>");
}

void KavelToolTipFactory::SetText(QWidget* control, const std::optional<QString>& text) {
    if (control == nullptr) return;
    if (!text || text->trimmed().isEmpty()) {
        control->setToolTip(QString());
        return;
    }
    control->setToolTip(CreateText(text));
}

} // namespace kavel::gui
