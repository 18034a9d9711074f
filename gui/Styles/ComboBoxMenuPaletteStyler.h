#pragma once
// Gives a combo box the theme's palette on its closed face and on its drop-down panel, set in code
// on the elements the style sheet does not reach: the face when attached and after each theme change,
// the panel (its frame, layout containers and scroll area, never the items) each time it opens.

#include <QBrush>

class QComboBox;
class QWidget;

namespace kavel::gui {

class ComboBoxMenuPaletteStyler {
public:
    // Registers the handlers; items are drawn by a style-sheet aware delegate from then on.
    static void Attach(QComboBox* comboBox);
    // Paints the open drop-down panel (popup: the combo box's popup container); nothing without one
    // or without the "KavelHeaderActiveBrush" brush.
    static void Apply(QComboBox* comboBox, QWidget* popup);
    // Paints the closed face with "KavelSurfaceBrush" and "KavelBorderBrush".
    static void ApplyClosedFacePalette(QComboBox* comboBox);
    // Paints one panel element: its background the brush, no border.
    static void ApplyPanelPalette(QWidget* element, const QBrush& brush);
    // The theme brush of key, or no brush.
    static QBrush GetBrush(const QWidget* control, const QString& key);
};

} // namespace kavel::gui
