#pragma once
// The side-navigation button that paints its icon and text in the colour of its state.

#include <QPushButton>
#include <QString>

namespace kavel::gui {

// A side-navigation button (class "SideNavButton", optionally "SideNavDangerButton"): the style
// sheet draws its background; the button paints its 16 x 16 icon (a side-navigation template, or
// an icon geometry for a key that names no template) and its text in
// KavelTextFaintBrush at rest, KavelSideNavHoverForegroundBrush under the pointer or pressed, and
// the danger foreground for a danger button under the pointer or pressed. Labels placed inside the
// button (instead of a text), also inside its content widgets, are given the same colour.
class SideNavButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString iconTemplate READ iconTemplate WRITE setIconTemplate)
    Q_PROPERTY(bool danger READ isDanger WRITE setDanger)
public:
    explicit SideNavButton(QWidget* parent = nullptr);
    SideNavButton(const QString& text, const QString& iconTemplate, QWidget* parent = nullptr);
    QString iconTemplate() const { return m_iconTemplate; }
    void setIconTemplate(const QString& key);
    bool isDanger() const;
    void setDanger(bool danger);
    // Hides the label (a collapsed pane shows the centred icon alone).
    void setLabelVisible(bool visible);
    bool isLabelVisible() const { return m_labelVisible; }
    // The brush key of the current state.
    QString foregroundBrushKey() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconTemplate;
    bool m_labelVisible = true;
};

} // namespace kavel::gui
