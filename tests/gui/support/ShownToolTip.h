#pragma once
// A tool tip as Qt shows it: the text that a hover brings up, and that text drawn the way Qt's
// tool-tip label draws it (as rich text when Qt takes it for rich text), with every resource, such
// as an image, that the drawing asked for.

#include <QPoint>
#include <QString>
#include <QStringList>

class QWidget;

namespace kavel::gui::test {

struct ShownToolTip {
    QString Tip;            // the text handed to QToolTip; empty when no tip came up
    QString Text;           // what the drawn tip reads
    QStringList Resources;  // the resources the drawing asked for
};

// Hovers pos of widget (the viewport of an item view) and gives the tip that came up.
ShownToolTip HoverToolTip(QWidget* widget, QPoint pos);
// Draws tip as the tool-tip label would.
ShownToolTip DrawToolTip(const QString& tip);

} // namespace kavel::gui::test
