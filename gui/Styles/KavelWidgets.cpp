/*
 * Keeps style classes in a widget property that style sheet selectors can match, and paints what
 * takes its colour from the theme in code: icons, side-navigation buttons and selected items. The
 * painting code stores keys, not colours, and asks Theme for the brush while painting, so a
 * repaint is enough to pick up new colours. SideNavButton keeps its danger state as one of these
 * classes, and the item delegate uses them to recognise a view's class.
 */
#include "gui/Styles/KavelWidgets.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "gui/Styles/Icons.h"
#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

QStringList ClassesOf(const QWidget* widget) {
    return widget->property("kavelClass").toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

bool HasKavelClass(const QWidget* widget, const QString& name) {
    // Names are compared whole and with case, so "SideNavButton" is not found in a widget whose
    // only class is "SideNavDangerButton".
    return widget != nullptr && ClassesOf(widget).contains(name);
}

void SetWidgetOpacity(QWidget* widget, qreal opacity) {
    if (opacity >= 1) {
        // Qt deletes the installed effect here, so a fully opaque widget is painted directly
        // again.
        widget->setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(opacity);
    // The widget takes ownership of the effect and deletes the one it had, so repeated calls do
    // not stack opacities.
    widget->setGraphicsEffect(effect);
}

void SetKavelClass(QWidget* widget, const QString& name, bool on) {
    if (widget == nullptr || name.isEmpty()) return;
    QStringList classes = ClassesOf(widget);
    // A class already in the wanted state ends the call here, which spares the re-polish and keeps
    // a name from being listed twice.
    if (classes.contains(name) == on) return;
    if (on) {
        classes << name;
    } else {
        classes.removeAll(name);
    }
    widget->setProperty("kavelClass", classes.join(QLatin1Char(' ')));
    if (name == QLatin1String("HeaderMeta")) SetWidgetOpacity(widget, on ? 0.9 : 1);
    if (name == QLatin1String("HeaderMetaPath")) SetWidgetOpacity(widget, on ? 0.95 : 1);
    // The property must hold the new list before this point, because polishing matches the style
    // sheet's selectors against it again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// ---- KavelPathIcon ----

KavelPathIcon::KavelPathIcon(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    connect(&Theme::Instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void KavelPathIcon::setIconKey(const QString& key) {
    m_iconKey = key;
    update();
}

void KavelPathIcon::setBrushKey(const QString& key) {
    m_brushKey = key;
    update();
}

void KavelPathIcon::paintEvent(QPaintEvent*) {
    const QBrush brush = Theme::Instance().brush(m_brushKey);
    if (brush.style() == Qt::NoBrush) return;
    // The geometry lookup comes first here, while SideNavButton asks for a template first; the
    // order matters only for a key known to both.
    if (const IconGeometry* icon = FindIconGeometry(m_iconKey)) {
        QPainter painter(this);
        PaintIcon(painter, *icon, QRectF(rect()), brush.color());
    } else if (const std::optional<SideNavTemplate> art = BuildSideNavTemplate(m_iconKey)) {
        QPainter painter(this);
        PaintSideNavTemplate(painter, *art, QRectF(rect()), brush.color());
    }
}

// ---- SideNavButton ----

SideNavButton::SideNavButton(QWidget* parent) : QPushButton(parent) {
    SetKavelClass(this, QStringLiteral("SideNavButton"));
    // The foreground depends on underMouse(), so the button has to be repainted when the pointer
    // enters or leaves.
    setAttribute(Qt::WA_Hover);
    // Keeps Enter in a dialog from pressing a navigation button that merely has the focus.
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

SideNavButton::SideNavButton(const QString& text, const QString& iconTemplate, QWidget* parent)
    : SideNavButton(parent) {
    setText(text);
    setIconTemplate(iconTemplate);
}

void SideNavButton::setIconTemplate(const QString& key) {
    m_iconTemplate = key;
    update();
}

bool SideNavButton::isDanger() const { return HasKavelClass(this, QStringLiteral("SideNavDangerButton")); }

void SideNavButton::setDanger(bool danger) { SetKavelClass(this, QStringLiteral("SideNavDangerButton"), danger); }

void SideNavButton::setLabelVisible(bool visible) {
    m_labelVisible = visible;
    update();
}

QString SideNavButton::foregroundBrushKey() const {
    const bool active = underMouse() || isDown();
    // Being disabled outranks the pointer: a disabled danger button under the pointer still gets
    // the faint brush.
    if (!active || !isEnabled()) return QStringLiteral("KavelTextFaintBrush");
    return isDanger() ? QStringLiteral("KavelSideNavDangerHoverForegroundBrush")
                      : QStringLiteral("KavelSideNavHoverForegroundBrush");
}

QSize SideNavButton::sizeHint() const {
    const int textWidth = m_labelVisible ? fontMetrics().horizontalAdvance(text()) + 8 : 0;
    // Left margin, icon, text with its 8 pixel gap, right margin: a 40 pixel text gives 8 + 16 +
    // 48 + 8 = 80, and a hidden label gives 32, a square.
    return {8 + 16 + textWidth + 8, 32};
}

void SideNavButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Text and icon are emptied so that the style draws the background alone; both are painted
    // below in the state's colour.
    option.text.clear();
    option.icon = QIcon();
    if (underMouse()) option.state |= QStyle::State_MouseOver;
    style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);

    const QColor color = Theme::Instance().brush(foregroundBrushKey()).color();
    const QRect content = rect().adjusted(8, 6, -8, -6);
    QRectF iconRect;
    if (m_labelVisible) {
        iconRect = QRectF(content.left(), content.center().y() - 7.5, 16, 16);
    } else {
        iconRect = QRectF(content.center().x() - 7.5, content.center().y() - 7.5, 16, 16);
    }
    if (auto icon = BuildSideNavTemplate(m_iconTemplate)) {
        PaintSideNavTemplate(painter, *icon, iconRect, color);
    } else if (const IconGeometry* geometry = FindIconGeometry(m_iconTemplate)) {
        PaintIcon(painter, *geometry, iconRect, color);
    }
    // The label elements inside the button (at any depth) take the same colour as the painted icon.
    for (QLabel* label : findChildren<QLabel*>()) {
        // Setting a palette makes the label repaint, which can repaint the button behind it, so an
        // unchanged colour must not be set again.
        if (label->palette().color(QPalette::WindowText) == color) continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    if (m_labelVisible && !text().isEmpty()) {
        painter.setPen(color);
        // In a button of 200 x 32 the content spans x 8 to 191 and the icon ends at 24, so the
        // text starts at 33 and is elided to 158 pixels.
        const QRect textRect(static_cast<int>(iconRect.right()) + 9, content.top(),
                             content.right() - static_cast<int>(iconRect.right()) - 9, content.height());
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    }
}

// ---- KavelItemDelegate ----

QString KavelItemDelegate::SelectionBrushKey(const QWidget* view, const QModelIndex& index) {
    // The view's class is tested first and so overrides the item's own class. A null view counts
    // as having no class.
    if (HasKavelClass(view, QStringLiteral("KavelNormalList"))) return QStringLiteral("KavelAccentSoftBrush");
    const QString itemClass = index.data(KavelItemClassRole).toString();
    if (itemClass == QLatin1String("KavelSecondary")) return QStringLiteral("KavelSecondarySelectionBrush");
    if (itemClass == QLatin1String("KavelPrimary")) return QStringLiteral("KavelAccentSoftBrush");
    return QStringLiteral("KavelSurface2Brush");
}

void KavelItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!(option.state & QStyle::State_Selected)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* view = option.widget;
    painter->fillRect(option.rect, Theme::Instance().brush(SelectionBrushKey(view, index)));
    QStyleOptionViewItem plain(option);
    // Without the selected state the base class does not paint its own highlight over the brush
    // just filled in. It then uses the normal text colour, which is why the palette's Text role is
    // set as well.
    plain.state &= ~QStyle::State_Selected;
    plain.palette.setColor(QPalette::Text, Theme::Instance().color(QStringLiteral("KavelTextColor")));
    QStyledItemDelegate::paint(painter, plain, index);
}

} // namespace kavel::gui
