/*
 * Paints a combo box's closed face and its drop-down panel with theme brushes through widget
 * palettes. Attach paints the face at once and again on each theme change, and puts an event
 * filter on the popup container. When that container is shown, the filter queues Apply, which
 * looks the brush up anew, so a theme change made while the popup was closed appears at the next
 * opening.
 */
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include "gui/Styles/Theme.h"

namespace kavel::gui {

namespace {

class PopupWatcher : public QObject {
public:
    PopupWatcher(QComboBox* comboBox) : QObject(comboBox), m_comboBox(comboBox) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            // Guarded pointers, since either widget may be destroyed before the queued call runs;
            // a vanished popup reaches Apply as null and is ignored there.
            QPointer<QWidget> popup = qobject_cast<QWidget*>(watched);
            QPointer<QComboBox> comboBox = m_comboBox;
            // After the opening has been handled (layout and first paint are queued before this).
            QTimer::singleShot(0, this, [comboBox, popup] {
                if (comboBox) ComboBoxMenuPaletteStyler::Apply(comboBox, popup);
            });
        }
        return false;
    }

private:
    QComboBox* m_comboBox;
};

void SetBackground(QWidget* widget, const QBrush& brush) {
    QPalette palette = widget->palette();
    // Item views fill their background with Base and plain widgets with Window, so both roles get
    // the brush.
    palette.setBrush(QPalette::Window, brush);
    palette.setBrush(QPalette::Base, brush);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

void ComboBoxMenuPaletteStyler::Attach(QComboBox* comboBox) {
    if (comboBox == nullptr) return;
    // The default combo delegate ignores the style sheet's item rules.
    comboBox->setItemDelegate(new QStyledItemDelegate(comboBox));
    // The combo box owns the watcher and deletes it. Each call adds another watcher and
    // connection, so attach a combo box once.
    auto* watcher = new PopupWatcher(comboBox);
    if (QWidget* container = comboBox->view() ? comboBox->view()->parentWidget() : nullptr) {
        container->installEventFilter(watcher);
    }
    // With the combo box as context the connection ends when it is destroyed, so the captured
    // pointer is not used afterwards.
    QObject::connect(&Theme::Instance(), &Theme::changed, comboBox, [comboBox] { ApplyClosedFacePalette(comboBox); });
    ApplyClosedFacePalette(comboBox);
}

QBrush ComboBoxMenuPaletteStyler::GetBrush(const QWidget*, const QString& key) { return Theme::Instance().brush(key); }

void ComboBoxMenuPaletteStyler::ApplyClosedFacePalette(QComboBox* comboBox) {
    const QBrush face = GetBrush(comboBox, QStringLiteral("KavelSurfaceBrush"));
    const QBrush border = GetBrush(comboBox, QStringLiteral("KavelBorderBrush"));
    if (face.style() == Qt::NoBrush) return;
    QPalette palette = comboBox->palette();
    palette.setBrush(QPalette::Button, face);
    palette.setBrush(QPalette::Base, face);
    if (border.style() != Qt::NoBrush) palette.setBrush(QPalette::Mid, border);
    comboBox->setPalette(palette);
}

void ComboBoxMenuPaletteStyler::ApplyPanelPalette(QWidget* element, const QBrush& brush) {
    if (element == nullptr) return;
    if (auto* frame = qobject_cast<QFrame*>(element)) frame->setFrameShape(QFrame::NoFrame);
    SetBackground(element, brush);
}

void ComboBoxMenuPaletteStyler::Apply(QComboBox* comboBox, QWidget* popup) {
    if (comboBox == nullptr || popup == nullptr) return;
    const QBrush brush = GetBrush(comboBox, QStringLiteral("KavelHeaderActiveBrush"));
    if (brush.style() == Qt::NoBrush) return;
    ApplyPanelPalette(popup, brush);
    // The frames, containers and scroll areas around the items; the items are the view's own.
    for (QWidget* child : popup->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractScrollArea*>(child) || qobject_cast<QFrame*>(child) ||
            child->layout() != nullptr) {
            SetBackground(child, brush);
        }
    }
    // The viewport is normally a plain widget that the test in the loop passes over, so it is
    // painted separately.
    if (QAbstractItemView* view = comboBox->view()) SetBackground(view->viewport(), brush);
}

} // namespace kavel::gui
