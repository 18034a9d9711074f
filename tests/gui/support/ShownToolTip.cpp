/*
 * Sends a widget a tool tip event, takes the text that came up and lays it out in a document that
 * notes each resource request instead of loading it. A hover that brings up nothing gives an empty
 * result without drawing.
 */
#include "tests/gui/support/ShownToolTip.h"

#include <QCoreApplication>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <QWidget>

namespace kavel::gui::test {
namespace {

// Records what the text asks to load, and loads nothing.
class RecordingDocument final : public QTextDocument {
public:
    QStringList Requested;

protected:
    QVariant loadResource(int, const QUrl& name) override {
        Requested << name.toString();
        return {};
    }
};

} // namespace

ShownToolTip HoverToolTip(QWidget* widget, QPoint pos) {
    // A tip left from an earlier hover would otherwise be taken for this one's.
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, pos, widget->mapToGlobal(pos));
    QCoreApplication::sendEvent(widget, &event);
    const QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    return tip.isEmpty() ? ShownToolTip{} : DrawToolTip(tip);
}

ShownToolTip DrawToolTip(const QString& tip) {
    // The tool-tip label takes its text as QLabel does with Qt::AutoText.
    RecordingDocument document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    // At least one pixel each way, since a painter cannot start on an empty image.
    QImage image(document.size().toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    document.drawContents(&painter);
    painter.end();
    // Read after drawing, so requests made during layout or painting are both included.
    return {tip, document.toPlainText(), document.Requested};
}

} // namespace kavel::gui::test
