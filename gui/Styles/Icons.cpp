/*
 * Builds icon shapes from path text and drawing helpers and paints them in one colour, fitted to a
 * target rectangle. Two tables pair each key with a function that builds the shape only when
 * asked. FindIconGeometry caches what it builds, while BuildSideNavTemplate makes a new template
 * on each call and may borrow a cached icon through Resource. Path text goes through
 * PathDataReader, which throws ArgumentError on bad data, so a mistake in a table shows at the
 * first lookup of its key.
 */
#include "gui/Styles/Icons.h"

#include <QHash>
#include <QPainter>
#include <cmath>
#include <memory>
#include <numbers>

#include "core/Common/Base/Errors.h"

namespace kavel::gui {

namespace {

// ---- path data ----

class PathDataReader {
public:
    // Keeps a reference to the text, so the string must outlive the reader; ParsePathData creates
    // and uses the reader within one expression.
    explicit PathDataReader(const QString& data) : m_data(data) {}

    // Reads one command at a time while tracking the current point, the start of the figure and
    // the last control point. A number where a letter could stand repeats the last command, so
    // "L1,1 2,2" draws two lines. Lower-case commands add the current point to their coordinates:
    // after M10,10 the command l5,0 ends at 15,10. Empty text gives an empty path.
    QPainterPath Read() {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        QChar command;
        QPointF current(0, 0), start(0, 0), lastControl(0, 0);
        QChar lastCommand;
        bool moved = false;
        while (true) {
            SkipSeparators();
            if (AtEnd()) break;
            const QChar c = Peek();
            if (c.isLetter()) {
                command = c;
                ++m_pos;
                if (command == QLatin1Char('F') || command == QLatin1Char('f')) {
                    // A fill-rule prefix: F0 even-odd, F1 non-zero.
                    const double rule = Number();
                    path.setFillRule(rule == 1 ? Qt::WindingFill : Qt::OddEvenFill);
                    // The command stays F, so a coordinate straight after the rule fails; a letter
                    // has to follow.
                    continue;
                }
            } else if (command.isNull()) {
                // A number before any command, or right after Z, has no command to repeat.
                Fail();
            }
            // Path data starts with a move.
            if (!moved && command.toUpper() != QLatin1Char('M')) Fail();
            moved = true;
            const bool relative = command.isLower();
            // Taken before the current point changes, so all points of one C, S or Q are relative
            // to where that segment began.
            const QPointF base = relative ? current : QPointF(0, 0);
            switch (command.toUpper().unicode()) {
            case 'M': {
                current = base + Point();
                path.moveTo(current);
                start = current;
                // Further pairs after a move are lines.
                command = relative ? QLatin1Char('l') : QLatin1Char('L');
                lastCommand = QLatin1Char('M');
                continue;
            }
            case 'L': current = base + Point(); path.lineTo(current); break;
            case 'H': current.setX((relative ? current.x() : 0) + Number()); path.lineTo(current); break;
            case 'V': current.setY((relative ? current.y() : 0) + Number()); path.lineTo(current); break;
            case 'C': {
                const QPointF c1 = base + Point();
                const QPointF c2 = base + Point();
                current = base + Point();
                path.cubicTo(c1, c2, current);
                lastControl = c2;
                lastCommand = QLatin1Char('C');
                continue;
            }
            case 'S': {
                // A smooth curve mirrors the previous second control point about the current
                // point: with current 10,10 and last control 8,7 the first control becomes 12,13.
                // After anything but C or S there is nothing to mirror and the current point
                // serves instead.
                const QPointF c1 = (lastCommand == QLatin1Char('C')) ? 2 * current - lastControl : current;
                const QPointF c2 = base + Point();
                const QPointF end = base + Point();
                path.cubicTo(c1, c2, end);
                current = end;
                lastControl = c2;
                lastCommand = QLatin1Char('C');
                continue;
            }
            case 'Q': {
                const QPointF c = base + Point();
                current = base + Point();
                path.quadTo(c, current);
                lastControl = c;
                lastCommand = QLatin1Char('Q');
                continue;
            }
            case 'T': {
                const QPointF c = (lastCommand == QLatin1Char('Q')) ? 2 * current - lastControl : current;
                current = base + Point();
                path.quadTo(c, current);
                // The mirrored point is stored as well, so in a run of T commands each one mirrors
                // the control point its predecessor worked out.
                lastControl = c;
                lastCommand = QLatin1Char('Q');
                continue;
            }
            case 'A': {
                const double rx = Number();
                const double ry = Number();
                const double rotation = Number();
                const bool largeArc = Flag();
                const bool sweep = Flag();
                const QPointF end = base + Point();
                ArcTo(path, current, end, rx, ry, rotation, largeArc, sweep);
                current = end;
                break;
            }
            case 'Z':
                path.closeSubpath();
                current = start;
                lastCommand = QLatin1Char('Z');
                // Z takes no numbers; another number would need a new command.
                command = QChar();
                continue;
            default: Fail();
            }
            // Only lines and arcs get here; recording them stops a following S or T from mirroring
            // an outdated control point.
            lastCommand = command.toUpper();
        }
        return path;
    }

private:
    bool AtEnd() const { return m_pos >= m_data.size(); }
    QChar Peek() const { return m_data.at(m_pos); }
    void SkipSeparators() {
        while (!AtEnd() && (Peek().isSpace() || Peek() == QLatin1Char(','))) ++m_pos;
    }
    [[noreturn]] void Fail() const {
        throw ArgumentError("Invalid path data at offset " + std::to_string(m_pos) + ".", "data");
    }
    // Reads the longest run that forms one number, so separators may be left out: "18.5L17" stops
    // at L, "1.5.5" gives 1.5 and .5, and "3-4" gives 3 and -4. An e directly after the digits is
    // taken as an exponent. Text without a digit, an unfinished exponent such as "2e" and a value
    // that is not finite all fail.
    double Number() {
        SkipSeparators();
        const qsizetype begin = m_pos;
        if (!AtEnd() && (Peek() == QLatin1Char('-') || Peek() == QLatin1Char('+'))) ++m_pos;
        bool digits = false, dot = false;
        while (!AtEnd()) {
            const QChar c = Peek();
            if (c.isDigit()) {
                digits = true;
            } else if (c == QLatin1Char('.') && !dot) {
                dot = true;
            } else {
                break;
            }
            ++m_pos;
        }
        if (!AtEnd() && (Peek() == QLatin1Char('e') || Peek() == QLatin1Char('E'))) {
            ++m_pos;
            if (!AtEnd() && (Peek() == QLatin1Char('-') || Peek() == QLatin1Char('+'))) ++m_pos;
            while (!AtEnd() && Peek().isDigit()) ++m_pos;
        }
        if (!digits) Fail();
        bool ok = false;
        const double value = QStringView(m_data).mid(begin, m_pos - begin).toDouble(&ok);
        if (!ok || !std::isfinite(value)) Fail();
        return value;
    }
    // An arc flag is a single character and not a number, so packed data such as "0110" reads as
    // the flags 0 and 1 and then the number 10.
    bool Flag() {
        SkipSeparators();
        if (AtEnd()) Fail();
        const QChar c = Peek();
        if (c != QLatin1Char('0') && c != QLatin1Char('1')) Fail();
        ++m_pos;
        return c == QLatin1Char('1');
    }
    QPointF Point() {
        // Two statements fix the reading order; as arguments of one function call, x and y could
        // be read in either order.
        const double x = Number();
        const double y = Number();
        return {x, y};
    }

    // An elliptical arc from `from` to `to` as cubic Bezier segments of at most 90 degrees
    // (endpoint to centre parameterisation, with radii scaled up when too small).
    static void ArcTo(QPainterPath& path, QPointF from, QPointF to, double rx, double ry, double rotationDegrees,
                      bool largeArc, bool sweep) {
        // Equal end points do not determine an ellipse, so nothing is drawn; a full circle needs
        // at least two arcs.
        if (from == to) return;
        rx = std::abs(rx);
        ry = std::abs(ry);
        if (rx == 0 || ry == 0) {
            path.lineTo(to);
            return;
        }
        const double phi = rotationDegrees * std::numbers::pi / 180.0;
        const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
        // Puts the origin in the middle of the chord and turns the axes by -phi, so that the
        // ellipse lies along them. There x1p, y1p is the start point and its negative is the end
        // point.
        const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
        const double x1p = cosPhi * dx + sinPhi * dy;
        const double y1p = -sinPhi * dx + cosPhi * dy;
        // Above 1 the ellipse is too small to reach both ends, and the radii grow by the square
        // root. From 0,0 to 10,0 with both radii 2, x1p is -5, lambda is 25 / 4 = 6.25 and the
        // radii become 5.
        const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
        if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
        }
        const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
        const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
        // For radii that were just scaled up num is zero in theory, and rounding can push it
        // below; the clamp keeps the square root real.
        double factor = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
        // Two ellipses of this size pass through both ends; the flags choose between their
        // centres, which lie on opposite sides of the chord.
        if (largeArc == sweep) factor = -factor;
        const double cxp = factor * rx * y1p / ry;
        const double cyp = -factor * ry * x1p / rx;
        const double cx = cosPhi * cxp - sinPhi * cyp + (from.x() + to.x()) / 2;
        const double cy = sinPhi * cxp + cosPhi * cyp + (from.y() + to.y()) / 2;
        auto angle = [](double ux, double uy, double vx, double vy) {
            return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
        };
        const double theta1 = angle(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
        double delta = angle((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
        // atan2 gives an angle between -pi and pi, and sweep then fixes the direction: +90 degrees
        // with sweep off becomes -270.
        if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
        if (sweep && delta < 0) delta += 2 * std::numbers::pi;

        // The tiny subtraction keeps rounding from adding a segment: a half circle that comes out
        // slightly above 2 quarters still gives 2 and not 3.
        const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9)));
        const double step = delta / segments;
        // Length of the control handles as a factor on the derivative: for a 90 degree piece 4/3 *
        // tan(22.5 degrees) = 0.5523. It takes its sign from step, so the handles also point the
        // right way on an arc that runs backwards.
        const double k = 4.0 / 3.0 * std::tan(step / 4);
        auto pointAt = [&](double t) {
            const double x = rx * std::cos(t), y = ry * std::sin(t);
            return QPointF(cosPhi * x - sinPhi * y + cx, sinPhi * x + cosPhi * y + cy);
        };
        auto derivativeAt = [&](double t) {
            const double x = -rx * std::sin(t), y = ry * std::cos(t);
            return QPointF(cosPhi * x - sinPhi * y, sinPhi * x + cosPhi * y);
        };
        double t = theta1;
        for (int i = 0; i < segments; ++i) {
            const double t2 = t + step;
            // The last piece ends on the given point itself and not on a computed one, so the next
            // segment joins without a rounding gap.
            const QPointF p1 = pointAt(t), p2 = i + 1 == segments ? to : pointAt(t2);
            path.cubicTo(p1 + k * derivativeAt(t), p2 - k * derivativeAt(t2), p2);
            t = t2;
        }
    }

    const QString& m_data;
    qsizetype m_pos = 0;
};

QPainterPath Path(const char* data) { return ParsePathData(QLatin1String(data)); }

QPainterPath Rect(qreal x, qreal y, qreal w, qreal h, qreal radius = 0) {
    QPainterPath path;
    if (radius > 0) {
        path.addRoundedRect(QRectF(x, y, w, h), radius, radius);
    } else {
        path.addRect(QRectF(x, y, w, h));
    }
    return path;
}

QPainterPath Ellipse(qreal cx, qreal cy, qreal rx, qreal ry) {
    QPainterPath path;
    path.addEllipse(QPointF(cx, cy), rx, ry);
    return path;
}

// Parts drawn together with the even-odd rule.
QPainterPath Group(std::initializer_list<QPainterPath> parts) {
    QPainterPath path;
    // A part inside another becomes a hole, and a part inside that hole is filled again.
    path.setFillRule(Qt::OddEvenFill);
    for (const auto& part : parts) path.addPath(part);
    return path;
}

QPainterPath Exclude(const QPainterPath& first, const QPainterPath& second) { return first.subtracted(second); }

constexpr const char* kSaveFirst =
    "F1 M6.0,3.6 H8.0 V8.2 H9.0 L7.0,12.8 L5.0,8.2 H6.0 Z M11.0,3.6 H13.0 V8.2 H14.0 L12.0,12.8 L10.0,8.2 H11.0 Z "
    "M16.0,3.6 H18.0 V8.2 H19.0 L17.0,12.8 L15.0,8.2 H16.0 Z M4,14.4 H20 Q21,14.4 21,15.4 V19.6 Q21,20.6 20,20.6 H4 "
    "Q3,20.6 3,19.6 V15.4 Q3,14.4 4,14.4 Z";
constexpr const char* kSaveSecond =
    "M17,16.6 H19 Q19.4,16.6 19.4,17.0 V17.8 Q19.4,18.2 19,18.2 H17 Q16.6,18.2 16.6,17.8 V17.0 Q16.6,16.6 17,16.6 Z";
// Shared by IconInit, which fills it, and SidebarIconInitializeTemplate, which strokes it; a
// change shows in both.
constexpr const char* kHexagon =
    "M3,9.11011 V14.8801 C3,17.0001 3,17.0001 5,18.3501 L10.5,21.5301 C11.33,22.0101 12.68,22.0101 13.5,21.5301 "
    "L19,18.3501 C21,17.0001 21,17.0001 21,14.8901 V9.11011 C21,7.00011 21,7.00011 19,5.65011 L13.5,2.47011 "
    "C12.68,1.99011 11.33,1.99011 10.5,2.47011 L5,5.65011 C3,7.00011 3,7.00011 3,9.11011 Z";
// For stroking only: the two straight lines are open figures without any area to fill. IconCut and
// SidebarIconPruneTemplate share it.
constexpr const char* kCut =
    "M9 18.5L17 3 M9 18.5C9 19.8807 7.88071 21 6.5 21C5.11929 21 4 19.8807 4 18.5C4 17.1193 5.11929 16 6.5 16"
    "C7.88071 16 9 17.1193 9 18.5Z M15 18.5L7 3 M15 18.5C15 19.8807 16.1193 21 17.5 21C18.8807 21 20 19.8807 20 18.5"
    "C20 17.1193 18.8807 16 17.5 16C16.1193 16 15 17.1193 15 18.5Z";

// A key with its builder. The builders are lambdas without captures, which convert to plain
// function pointers, so the table itself holds no paths.
struct Entry {
    const char* key;
    IconGeometry (*build)();
};

// size is the square grid the path's coordinates are written on, starting at 0,0. It has to match
// the path data, because painting derives its scale, and the pen width of stroked icons, from it.
IconGeometry Box(QPainterPath path, qreal size, bool stroked = false) {
    return IconGeometry{std::move(path), QRectF(0, 0, size, size), stroked};
}

// IconGeometryKeys lists the keys in this order. Keys must be unique, since a lookup takes the
// first match.
const Entry kEntries[] = {
    {"IconOpenExternal", [] {
         return Box(Path("M5,5 H15 V7 H7 V17 H17 V9 H19 V19 H5 Z M14,5 H19 V10 H17 V8 L12.2,12.8 L10.8,11.4 "
                         "L15.6,6.6 H14 Z"), 24);
     }},
    {"IconFolder", [] {
         return Box(Path("M64,96 H200 A24,24 0 0 1 217,103 L256,142 A24,24 0 0 0 273,149 H448 A40,40 0 0 1 488,189 "
                         "V392 A40,40 0 0 1 448,432 H64 A40,40 0 0 1 24,392 V136 A40,40 0 0 1 64,96 Z"), 512);
     }},
    {"IconFile", [] {
         // The page is an outer outline with an inner one cut out of it. The bars lie inside both,
         // so the even-odd rule counts them a third time and fills them.
         return Box(Group({Rect(141.818, 394.181, 228.365, 21.82), Rect(141.818, 305.688, 228.365, 21.82),
                           Rect(141.818, 217.203, 228.365, 21.827), Rect(262.546, 128.725, 107.636, 21.82),
                           Path("M160,32 H416 A40,40 0 0 1 456,72 V440 A40,40 0 0 1 416,480 H96 A40,40 0 0 1 56,440 "
                                "V136 Z M160,64 L88,136 H160 Z M184,56 V160 H80 V440 A16,16 0 0 0 96,456 H416 "
                                "A16,16 0 0 0 432,440 V72 A16,16 0 0 0 416,56 Z")}),
                    512);
     }},
    {"IconSearch", [] {
         return Box(Group({Path("M216,40 A176,176 0 1 0 216,392 A176,176 0 1 0 216,40 Z M216,88 A128,128 0 1 1 "
                                "216,344 A128,128 0 1 1 216,88 Z"),
                           Path("M136,200 A88,88 0 0 1 208,128 L212,156 A60,60 0 0 0 164,204 Z"),
                           Path("M340,372 L372,340 L480,448 A22,22 0 0 1 448,480 Z")}),
                    512);
     }},
    {"IconLink", [] {
         return Box(Group({Path("M232,136 L296,72 A96,96 0 0 1 440,216 L376,280 L344,248 L408,184 A52,52 0 0 0 "
                                "328,104 L264,168 Z M280,376 L216,440 A96,96 0 0 1 72,296 L136,232 L168,264 L104,328 "
                                "A52,52 0 0 0 184,408 L248,344 Z"),
                           Path("M176,304 L304,176 L336,208 L208,336 Z")}),
                    512);
     }},
    {"IconMsgInfo", [] {
         // The circle is two half arcs, from 12,2 to 12,22 and back, because an arc that ends on
         // its own start draws nothing. The bar and the dot lie inside it and become holes by the
         // even-odd rule.
         return Box(Path("M12,2 A10,10 0 1 0 12,22 A10,10 0 1 0 12,2 Z M11,10 H13 V18 H11 Z M11,6 H13 V8 H11 Z"), 24);
     }},
    {"IconMsgWarning", [] { return Box(Path("M12,2 L22,20 H2 Z M11,8 H13 V14 H11 Z M11,16 H13 V18 H11 Z"), 24); }},
    {"IconMsgError", [] {
         return Box(Path("M12,2 A10,10 0 1 0 12,22 A10,10 0 1 0 12,2 Z M8.8,8 L8,8.8 L15.2,16 L16,15.2 Z M15.2,8 "
                         "L16,8.8 L8.8,16 L8,15.2 Z"), 24);
     }},
    {"IconMsgQuestion", [] {
         return Box(Path("M512,64 A448,448 0 1 0 512,960 A448,448 0 1 0 512,64 Z M512,224 C612,224 688,290 688,384 "
                         "C688,456 648,494 600,528 C566,552 552,568 552,608 V640 H472 V600 C472,540 500,508 548,474 "
                         "C588,446 608,424 608,384 C608,334 568,300 512,300 C456,300 416,338 412,392 L336,384 "
                         "C344,290 420,224 512,224 Z M512,696 A48,48 0 1 0 512,792 A48,48 0 1 0 512,696 Z"), 1024);
     }},
    {"IconMenu", [] {
         // Taking 14 by 12 out of 16 by 14, set in by 1, leaves a frame one unit wide. The bar at
         // x 8 stands in the empty middle and is therefore filled.
         return Box(Group({Exclude(Rect(4, 5, 16, 14, 4), Rect(5, 6, 14, 12, 3)), Rect(8, 6, 1, 12)}), 24);
     }},
    {"IconAutosaveSettings", [] {
         // A gear of eight teeth with a ring in its centre, as outline shapes.
         QPainterPath gear;
         gear.setFillRule(Qt::OddEvenFill);
         const double cx = 512, cy = 512;
         QPolygonF outline;
         // Each tooth has 45 degrees (0.785 radians) and gives four points, rising from radius 330
         // to 420 and falling back between -0.30 and +0.30 radians. That leaves 0.185 radians of
         // root between neighbours.
         for (int tooth = 0; tooth < 8; ++tooth) {
             const double a = tooth * std::numbers::pi / 4;
             for (const auto& [da, r] : {std::pair{-0.30, 330.0}, {-0.17, 420.0}, {0.17, 420.0}, {0.30, 330.0}}) {
                 outline << QPointF(cx + r * std::cos(a + da), cy + r * std::sin(a + da));
             }
         }
         // addPolygon does not close a figure, so the first point is repeated.
         outline << outline.first();
         gear.addPolygon(outline);
         QPolygonF inner;
         // The copy at 86 percent leaves a band between the two outlines under the even-odd rule.
         // Its innermost corners lie at 330 * 0.86 = 283.8, well outside the circles below, which
         // leave a ring from 90 to 130.
         for (QPointF p : outline) inner << QPointF(cx + (p.x() - cx) * 0.86, cy + (p.y() - cy) * 0.86);
         gear.addPolygon(inner);
         gear.addEllipse(QPointF(cx, cy), 130, 130);
         gear.addEllipse(QPointF(cx, cy), 90, 90);
         return Box(gear, 1024);
     }},
    {"IconAutosaveNote", [] {
         return Box(Path("M15.2,3.6 A2,2 0 0 1 18,3.6 L20.4,6 A2,2 0 0 1 20.4,8.8 L9,20.2 L3.6,20.4 L3.8,15 Z "
                         "M16.6,5 L5.3,16.3 L5.2,18.8 L7.7,18.7 L19,7.4 Z M14.4,7.2 L16.8,9.6"), 24);
     }},
    {"IconFuse", [] {
         return Box(Path("M12,4 L21,8.8 L12,13.6 L3,8.8 Z M3.6,12.2 L12,16.3 L20.4,12.2 M3.6,16.2 L12,20.3 L20.4,16.2"),
                    24);
     }},
    {"IconSave", [] { return Box(Exclude(Path(kSaveFirst), Path(kSaveSecond)), 24); }},
    {"IconSaveFull", [] { return Box(Exclude(Path(kSaveFirst), Path(kSaveSecond)), 24); }},
    {"IconExtract", [] {
         return Box(Path("M4,6 H14 V9 H4 Z M4,10 H14 V13 H4 Z M4,14 H14 V17 H4 Z M17,7 L22,12 L17,17 Z"), 24);
     }},
    {"IconVerify", [] {
         return Box(Path("M12,2 L20,5 V13 C20,17.5 16.5,20.5 12,22 C7.5,20.5 4,17.5 4,13 V5 Z M9,12 L11,14 L16,9 "
                         "L18,11 L11,18 L7,14 Z"), 24);
     }},
    {"IconDiff", [] { return Box(Path("M4,6 H11 V18 H4 Z M13,6 H20 V18 H13 Z M12,6 H13 V18 H12 Z"), 24); }},
    {"IconTestTube", [] {
         // The two small circles end 0.01 away from where they start, so that their arcs are not
         // dropped as empty.
         return Box(Path("M9,3 H15 M10,3 V9 L4.6,18.4 A1.8,1.8 0 0 0 6.2,21 H17.8 A1.8,1.8 0 0 0 19.4,18.4 L14,9 V3 "
                         "M6.8,15 C8.6,14 10.4,16 12,15 C13.6,14 15.4,16 17.2,15 M10.5,18 A0.8,0.8 0 1 0 10.5,18.01 "
                         "M14,17.5 A0.6,0.6 0 1 0 14,17.51"),
                    24, true);
     }},
    {"IconDelete", [] {
         return Box(Path("M12,2 A10,10 0 1 0 12,22 A10,10 0 1 0 12,2 Z M7,6 L12,11 L17,6 L18,7 L13,12 L18,17 L17,18 "
                         "L12,13 L7,18 L6,17 L11,12 L6,7 Z"), 24);
     }},
    {"IconRun", [] {
         return Box(Path("M6,11 L11,8 L6,5 L6,11 Z M8,14.6 C4.4,14.6 1.4,11.6 1.4,8 C1.4,4.4 4.4,1.4 8,1.4 C11.6,1.4 "
                         "14.6,4.4 14.6,8 C14.6,11.6 11.6,14.6 8,14.6 Z M8,0 C3.6,0 0,3.6 0,8 C0,12.4 3.6,16 8,16 "
                         "C12.4,16 16,12.4 16,8 C16,3.6 12.4,0 8,0 Z"), 16);
     }},
    {"IconCut", [] { return Box(Path(kCut), 24, true); }},
    {"IconRestore", [] {
         return Box(Path("M9,4 L2,10 L9,16 V12 H14 A4,4 0 0 1 14,20 H10 V22 H14 A6,6 0 0 0 14,10 H9 Z"), 24);
     }},
    {"IconRepairCosts", [] {
         return Box(Group({Path("M180,120 A140,140 0 0 0 330,330 L700,700 L760,640 L390,270 A140,140 0 0 0 180,120 Z "
                                "M200,160 L240,240 L300,210 L260,140 Z"),
                           Path("M640,760 L720,680 L900,860 A56,56 0 0 1 820,940 Z"),
                           Path("M820,120 L900,200 L560,540 L480,460 Z"),
                           Path("M120,820 L380,560 L460,640 L200,900 A56,56 0 0 1 120,820 Z")}),
                    1024);
     }},
    {"IconInit", [] { return Box(Group({Path(kHexagon), Ellipse(12, 12, 3, 3)}), 24); }},
    {"IconSpaceCube", [] {
         return Box(Path("M12,3 A6,6 0 0 1 18,9 C18,13.1 12,20 12,20 C12,20 6,13.1 6,9 A6,6 0 0 1 12,3 Z M12,6.8 "
                         "A2.2,2.2 0 1 1 12,11.2 A2.2,2.2 0 1 1 12,6.8 Z M7,20 H17 V22 H7 Z"), 24);
     }},
    {"IconWorkspaceMarker", [] {
         return Box(Group({Exclude(Ellipse(12, 12, 8, 8), Ellipse(12, 12, 5.5, 5.5)), Ellipse(12, 12, 2.2, 2.2)}), 24);
     }},
    {"IconChevronDown", [] { return Box(Path("M6,9 L12,15 L18,9"), 24, true); }},
    {"IconChevronUp", [] { return Box(Path("M6,15 L12,9 L18,15"), 24, true); }},
    // The repair window's refresh button: a circular arrow with its head, one closed figure on a
    // 32-unit grid.
    {"IconRefresh", [] {
         return Box(Path("M16,5 A11,11 0 1 0 27,16 H24 A8,8 0 1 1 16,8 V12 L22,6.5 L16,1 Z"), 32);
     }},
    // The activity window's refresh button: a circular arrow.
    {"IconActivityRefresh", [] {
         return Box(Path("M19,12 A7,7 0 1 1 16.95,7.05 M17.5,3.5 V7.5 H13.5"), 24, true);
     }},
};

struct TemplateEntry {
    const char* key;
    SideNavTemplate (*build)();
};

// The thickness is in units of the shape's own canvas and scales with it. Without cap and join the
// line ends are flat and the corners mitred.
SideNavShape Stroke(QPainterPath path, qreal thickness, bool cap = false, bool join = false) {
    return SideNavShape{std::move(path), true, thickness, cap, join};
}

// size is the grid the shapes are drawn on and view the box that grid is fitted into. A canvas of
// 24 in the default view of 18 shrinks by 0.75, so a thickness of 1.5 counts as 1.125 there.
SideNavTemplate Canvas(qreal size, std::vector<SideNavShape> shapes, qreal view = 18) {
    return SideNavTemplate{QSizeF(view, view), QSizeF(size, size), std::move(shapes)};
}

// Copies only the path of an icon, without its box or stroked flag, so the caller's canvas size
// has to match that box: 24 for IconTestTube, 1024 for IconRepairCosts. An unknown key gives an
// empty path, which draws nothing.
QPainterPath Resource(const char* key) {
    const IconGeometry* icon = FindIconGeometry(QLatin1String(key));
    return icon ? icon->path : QPainterPath();
}

const TemplateEntry kTemplates[] = {
    {"SidebarIconWorkingFolderTemplate", [] {
         return Canvas(18, {Stroke(Path("M2,7.5 L2,5 Q2,4 3,4 L7.2,4 L8.5,5.5 L15,5.5 Q16,5.5 16,6.5 L16,13.5 "
                                        "Q16,14.5 15,14.5 L3,14.5 Q2,14.5 2,13.5 Z"), 1.3, false, true)});
     }},
    {"SidebarIconRevealTemplate", [] {
         return Canvas(18, {Stroke(Path("M3.5,3.5 H14.5 Q15.5,3.5 15.5,4.5 V13.5 Q15.5,14.5 14.5,14.5 H3.5 Q2.5,14.5 "
                                        "2.5,13.5 V4.5 Q2.5,3.5 3.5,3.5 Z"), 1.05, false, true),
                            Stroke(Path("M3.3,6.8 H14.7"), 1.05, true)});
     }},
    {"SidebarIconInitializeTemplate", [] {
         return Canvas(24, {Stroke(Path(kHexagon), 1.5, true, true), Stroke(Ellipse(12, 12, 3, 3), 1.5)});
     }},
    {"SidebarIconSaveTemplate", [] {
         return Canvas(18, {Stroke(Rect(3, 3, 12, 12, 2.2), 1.3), Stroke(Path("M6,3 L6,7 L12,7 L12,3"), 1.3, false, true),
                            SideNavShape{Rect(9.5, 3.8, 1.1, 2.2, 0.55), false, 0, false, false},
                            Stroke(Rect(5, 10, 8, 3.5, 1.1), 1.2)});
     }},
    {"SidebarIconExtractTemplate", [] {
         return Canvas(18, {Stroke(Rect(2, 2, 14, 10, 1.5), 1.3), Stroke(Path("M6,16 L12,16"), 1.3, true),
                            Stroke(Path("M9,12 L9,16"), 1.3, true), Stroke(Path("M6,7 L9,10 L12,7"), 1.3, true, true)});
     }},
    {"SidebarIconSpaceTemplate", [] {
         return Canvas(18, {Stroke(Rect(2, 2, 14, 14, 2), 1.3), Stroke(Path("M4,7 L14,7"), 1.3, true),
                            Stroke(Path("M4,11 L14,11"), 1.3, true)});
     }},
    {"SidebarIconVerifyTemplate", [] {
         return Canvas(18, {Stroke(Path("M9,2 L3,4.8 L3,9 Q3,14 9,15.5 Q15,14 15,9 L15,4.8 Z"), 1.3, false, true),
                            Stroke(Path("M6,9 L8,11 L12,7"), 1.3, true, true)});
     }},
    {"SidebarIconDiffTemplate", [] {
         return Canvas(18, {Stroke(Rect(2, 3, 6, 12, 1.2), 1.3), Stroke(Rect(10, 3, 6, 12, 1.2), 1.3),
                            Stroke(Path("M8,7 L10,7 M8,9 L10,9 M8,11 L10,11"), 1.1, true)});
     }},
    {"SidebarIconDryRunTemplate", [] {
         return Canvas(24, {Stroke(Resource("IconTestTube"), 2, true, true)}, 16);
     }},
    {"SidebarIconFuseTemplate", [] {
         return Canvas(18, {Stroke(Path("M9,2.4 L16,6.1 L9,9.8 L2,6.1 Z"), 1.35, true, true),
                            Stroke(Path("M2.7,9.5 L9,12.6 L15.3,9.5"), 1.35, true, true),
                            Stroke(Path("M2.7,12.5 L9,15.6 L15.3,12.5"), 1.35, true, true)});
     }},
    {"SidebarIconRestoreTemplate", [] {
         return Canvas(18, {Stroke(Path("M12,5 Q15.5,5 15.5,9 Q15.5,13 12,13 L4,13"), 1.3, true),
                            Stroke(Path("M7,10 L4,13 L7,16"), 1.3, true, true)});
     }},
    {"SidebarIconRepairTemplate", [] {
         return Canvas(1024, {SideNavShape{Resource("IconRepairCosts"), false, 0, false, false}});
     }},
    {"SidebarIconDeleteTemplate", [] {
         return Canvas(18, {Stroke(Path("M3.5,5 L15.5,5"), 1.3, true),
                            Stroke(Path("M7.5,5 L7.5,3.5 L11.5,3.5 L11.5,5"), 1.3, false, true),
                            Stroke(Rect(5, 5.5, 9, 9.5, 1.5), 1.3), Stroke(Path("M8,8 L8,12 M11,8 L11,12"), 1.2, true)});
     }},
    {"SidebarIconPruneTemplate", [] { return Canvas(24, {Stroke(Path(kCut), 1.5, true, true)}); }},
};

// The smaller ratio keeps the whole source inside the target, and half of the leftover on each
// side centres it: 24 by 24 into 48 by 32 gives the scale 32 / 24 = 1.333 and dx = (48 - 32) / 2 =
// 8. The source is taken to start at 0,0 and must not have a zero side.
QTransform FitUniform(const QSizeF& from, const QRectF& target) {
    const qreal scale = std::min(target.width() / from.width(), target.height() / from.height());
    const qreal dx = target.x() + (target.width() - from.width() * scale) / 2;
    const qreal dy = target.y() + (target.height() - from.height() * scale) / 2;
    return QTransform(scale, 0, 0, scale, dx, dy);
}

} // namespace

QPainterPath ParsePathData(const QString& data) { return PathDataReader(data).Read(); }

// The shared pointers keep each geometry at a fixed address while the hash grows, so pointers
// handed out earlier stay valid. Filling the cache takes no lock, so calls must not overlap
// between threads. Misses are not stored; an unknown key searches the table each time.
const IconGeometry* FindIconGeometry(const QString& key) {
    static QHash<QString, std::shared_ptr<IconGeometry>> cache;
    if (key.trimmed().isEmpty()) return nullptr;
    if (auto it = cache.constFind(key); it != cache.constEnd()) return it->get();
    for (const auto& entry : kEntries) {
        if (key == QLatin1String(entry.key)) {
            auto built = std::make_shared<IconGeometry>(entry.build());
            cache.insert(key, built);
            return built.get();
        }
    }
    return nullptr;
}

std::optional<QPainterPath> iconGeometry(const QString& key) {
    const IconGeometry* icon = FindIconGeometry(key);
    if (!icon) return std::nullopt;
    return icon->path;
}

// The comparison works as an exclusive or: with invert set, a known key gives false and an unknown
// one true.
bool hasIcon(const QString& key, bool invert) { return (FindIconGeometry(key) != nullptr) != invert; }

const QStringList& IconGeometryKeys() {
    static const QStringList keys = [] {
        QStringList list;
        for (const auto& entry : kEntries) list << QLatin1String(entry.key);
        return list;
    }();
    return keys;
}

// Each call builds the shapes again, so a caller that paints repeatedly does better to keep the
// result.
std::optional<SideNavTemplate> BuildSideNavTemplate(const QString& key) {
    for (const auto& entry : kTemplates) {
        if (key == QLatin1String(entry.key)) return entry.build();
    }
    return std::nullopt;
}

const QStringList& SideNavTemplateKeys() {
    static const QStringList keys = [] {
        QStringList list;
        for (const auto& entry : kTemplates) list << QLatin1String(entry.key);
        return list;
    }();
    return keys;
}

void PaintIcon(QPainter& painter, const IconGeometry& icon, const QRectF& target, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The true argument combines this with the transform already set, so target is in the caller's
    // coordinates.
    painter.setTransform(FitUniform(icon.box.size(), target), true);
    if (icon.stroked) {
        // A twelfth of the box is 2 units on a grid of 24. The transform scales the pen as well,
        // so in a target of 48 pixels the line is 4 wide.
        QPen pen(color, icon.box.width() / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(icon.path);
    } else {
        painter.fillPath(icon.path, color);
    }
    painter.restore();
}

void PaintSideNavTemplate(QPainter& painter, const SideNavTemplate& icon, const QRectF& target, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QTransform view = FitUniform(icon.viewBox, target);
    const QTransform canvas = FitUniform(icon.canvas, QRectF(QPointF(0, 0), icon.viewBox));
    // Qt applies the left factor first: canvas to view box, then view box to target. A canvas of
    // 24, a view of 18 and a target of 36 give the scales 0.75 and 2, together 1.5.
    painter.setTransform(canvas * view, true);
    for (const auto& shape : icon.shapes) {
        if (shape.stroke) {
            QPen pen(color, shape.thickness, Qt::SolidLine, shape.roundCap ? Qt::RoundCap : Qt::FlatCap,
                     shape.roundJoin ? Qt::RoundJoin : Qt::MiterJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(shape.path);
        } else {
            painter.fillPath(shape.path, color);
        }
    }
    painter.restore();
}

} // namespace kavel::gui
