#pragma once
// Style-class helpers and the few widgets whose look the style sheet cannot give: a vector icon
// painted in a theme brush, the side-navigation button that paints its icon and text in the colour
// of its state, and the item delegate of the run-time item classes KavelPrimary and KavelSecondary.

#include <QPushButton>
#include <QStyledItemDelegate>
#include <QWidget>

namespace kavel::gui {

// The style classes of a widget: the space-separated "kavelClass" property.
bool HasKavelClass(const QWidget* widget, const QString& name);
// Adds (on) or removes a class and re-polishes the widget so the style sheet applies at once.
// "HeaderMeta" and "HeaderMetaPath" also set their opacity (0.9 and 0.95).
void SetKavelClass(QWidget* widget, const QString& name, bool on = true);
// Sets the opacity of a widget's painting (1 removes the effect).
void SetWidgetOpacity(QWidget* widget, qreal opacity);

// A vector icon (a geometry key, or a side-navigation template key) painted in the colour of a
// brush key; follows theme changes.
class KavelPathIcon : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString iconKey READ iconKey WRITE setIconKey)
    Q_PROPERTY(QString brushKey READ brushKey WRITE setBrushKey)
public:
    explicit KavelPathIcon(QWidget* parent = nullptr);
    QString iconKey() const { return m_iconKey; }
    void setIconKey(const QString& key);
    QString brushKey() const { return m_brushKey; }
    void setBrushKey(const QString& key);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconKey;
    QString m_brushKey = QStringLiteral("KavelTextFaintBrush");
};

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

// The item data role that carries an item's run-time class ("KavelPrimary" or "KavelSecondary").
inline constexpr int KavelItemClassRole = Qt::UserRole + 0x4B56;

// Paints the selection of items by their class: in a view of class "KavelNormalList" every selected
// item is KavelAccentSoftBrush; otherwise KavelPrimary gives KavelAccentSoftBrush, KavelSecondary
// KavelSecondarySelectionBrush, and other selected items KavelSurface2Brush.
class KavelItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The brush key of a selected item of index in view.
    static QString SelectionBrushKey(const QWidget* view, const QModelIndex& index);
};

} // namespace kavel::gui
