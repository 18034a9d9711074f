#pragma once
// The program's vector icons: geometries found by key ("IconMsgInfo", ...) as QPainterPath in their
// design box, and the side-navigation templates ("SidebarIcon...Template"), stroked and filled
// shapes on a canvas that a painter draws in one colour. Geometries are built on first lookup and
// shared; a template's shapes are built anew each time it is drawn.

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QPainter;

namespace kavel::gui {

// Parses vector path data (M L H V C S Q T A Z, absolute and relative). Throws ArgumentError on
// malformed data. The result uses the even-odd fill rule.
QPainterPath ParsePathData(const QString& data);

struct IconGeometry {
    QPainterPath path;
    QRectF box;            // the design box (24, 16, 512 or 1024 units square)
    bool stroked = false;  // open line art, drawn with a pen rather than filled
};

// The geometry registered under key, or none (also for a template key or a blank text).
const IconGeometry* FindIconGeometry(const QString& key);
// The geometry path of key, or none.
std::optional<QPainterPath> iconGeometry(const QString& key);
// Whether key names a geometry; negated with invert.
bool hasIcon(const QString& key, bool invert = false);
const QStringList& IconGeometryKeys();

struct SideNavShape {
    QPainterPath path;
    bool stroke = true;   // SideNavIconStroke (outlined); else SideNavIconFill
    qreal thickness = 1;
    bool roundCap = false;
    bool roundJoin = false;
};

struct SideNavTemplate {
    QSizeF viewBox;  // 18 x 18 (16 x 16 for the dry-run icon)
    QSizeF canvas;
    std::vector<SideNavShape> shapes;
};

// A new template instance for key, or none.
std::optional<SideNavTemplate> BuildSideNavTemplate(const QString& key);
const QStringList& SideNavTemplateKeys();

// Draws a geometry fitted uniformly into target in color (stroked art with a pen of 1/12 of the box).
void PaintIcon(QPainter& painter, const IconGeometry& icon, const QRectF& target, const QColor& color);
// Draws a template: its view box fitted uniformly and centred in target, the canvas stretched
// uniformly into the view box, every shape in color.
void PaintSideNavTemplate(QPainter& painter, const SideNavTemplate& icon, const QRectF& target, const QColor& color);

} // namespace kavel::gui
