#pragma once
// The program's tool tips: the text shown as typed (escaped, so outside text never becomes markup)
// and wrapped where it is too wide; colours and frame come from the style sheet.

#include <QString>
#include <optional>

class QWidget;

namespace kavel::gui {

class KavelToolTipFactory {
public:
    // The tool-tip text for text (empty text when none): escaped and wrapped.
    static QString CreateText(const std::optional<QString>& text);
    // Removes the tool tip for a missing, empty or white-space text; otherwise sets a new one.
    static void SetText(QWidget* control, const std::optional<QString>& text);
};

} // namespace kavel::gui
