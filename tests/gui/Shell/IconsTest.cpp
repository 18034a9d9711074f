/*
 * Tests the icon tables, the path data parser behind them and the painting of the result. Keys are
 * looked up to geometries, path strings are parsed and measured, and some icons are drawn to an
 * image whose alpha values show where ink lands.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "core/Common/Base/Errors.h"
#include "gui/Styles/Icons.h"

namespace kavel::gui {
namespace {

// The background is transparent, so alpha alone tells painted from empty. An icon with a 24 unit
// box is drawn at twice its size: pixel (36, 34) is point (18, 17).
QImage Render(const IconGeometry& icon) {
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    PaintIcon(painter, icon, QRectF(0, 0, 48, 48), Qt::black);
    return image;
}

TEST(IconsTest, EveryKeyBuildsAndTheLookupsAnswerAsTheConvertersDo) {
    EXPECT_EQ(IconGeometryKeys().size(), 31);  // 29 and the activity and repair refresh arrows
    for (const QString& key : IconGeometryKeys()) {
        const IconGeometry* icon = FindIconGeometry(key);
        ASSERT_NE(icon, nullptr) << key.toStdString();
        EXPECT_FALSE(icon->path.isEmpty()) << key.toStdString();
        // Shrinking the bounds by one unit a side lets an outline pass its box by up to one unit:
        // -0.8 becomes 0.2 and still fits.
        EXPECT_TRUE(icon->box.contains(icon->path.boundingRect().adjusted(1, 1, -1, -1))) << key.toStdString();
    }
    // This compares pointers: repeated lookups must return the same object, not an equal copy.
    EXPECT_EQ(FindIconGeometry(QStringLiteral("IconChevronDown")), FindIconGeometry(QStringLiteral("IconChevronDown")));
    EXPECT_TRUE(hasIcon(QStringLiteral("IconMsgInfo")));
    EXPECT_FALSE(hasIcon(QStringLiteral("IconMsgInfo"), true));
    // The second argument inverts the answer, so unknown and blank keys give true with it.
    for (const char* key : {"", "   ", "SidebarIconSaveTemplate", "NoSuchIcon"}) {
        EXPECT_FALSE(hasIcon(QLatin1String(key))) << key;
        EXPECT_TRUE(hasIcon(QLatin1String(key), true)) << key;
        EXPECT_FALSE(iconGeometry(QLatin1String(key)).has_value()) << key;
    }
}

TEST(IconsTest, ArcsAreParsedToTheirExactExtent) {
    EXPECT_EQ(iconGeometry(QStringLiteral("IconMsgInfo"))->boundingRect(), QRectF(2, 2, 20, 20));
    // A quarter arc with relative coordinates and packed flags ends where it says.
    const QPainterPath arc = ParsePathData(QStringLiteral("M0,10 a10,10 0 0110-10"));
    // The packed "0110-10" reads as flags 0 and 1, then 10 and -10; from (0, 10) that ends at (10,
    // 0).
    EXPECT_EQ(arc.currentPosition(), QPointF(10, 0));
    // The sweep flag puts the centre at (10, 10), so the middle lies at x = 2.93; the opposite
    // sweep would give 7.07.
    EXPECT_NEAR(arc.pointAtPercent(0.5).x(), 10 - 10 / std::sqrt(2.0), 0.01);
    // Radii too small for the end points are scaled up: a half circle of radius 5.
    EXPECT_NEAR(ParsePathData(QStringLiteral("M0,0 A1,1 0 0 1 10,0")).boundingRect().height(), 5, 0.01);
}

TEST(IconsTest, PathDataSyntax) {
    // A minus sign or a second decimal point starts a new number: "1-2" is 1 and -2, "3.5.5" is
    // 3.5 and 0.5.
    const QPainterPath commands = ParsePathData(QStringLiteral("M1-2L3.5.5h2v2H0V0c1,1 2,2 3,3s1,1 2,2q1,1 2,2t1,1z"));
    EXPECT_EQ(commands.elementAt(0), QPointF(1, -2));
    EXPECT_EQ(QPointF(commands.elementAt(1)), QPointF(3.5, 0.5));
    EXPECT_EQ(QPointF(commands.elementAt(2)), QPointF(5.5, 0.5));
    // In turn: no opening move, a missing coordinate, an unknown command, and an arc flag other
    // than 0 or 1.
    for (const char* bad : {"L1,1", "M1", "M1,1 X2,2", "M1,1 A1,1 0 2 0 3,3"}) {
        EXPECT_THROW(ParsePathData(QLatin1String(bad)), ArgumentError) << bad;
    }
}

TEST(IconsTest, SaveFullDrawsExactlyAsSaveAndGroupsCutHoles) {
    const QImage save = Render(*FindIconGeometry(QStringLiteral("IconSave")));
    EXPECT_EQ(Render(*FindIconGeometry(QStringLiteral("IconSaveFull"))), save);
    // The knocked-out square of the tray (17..19, 16.6..18.2) is empty; the tray beside it is not.
    EXPECT_EQ(save.pixelColor(36, 34).alpha(), 0);
    EXPECT_EQ(save.pixelColor(10, 35).alpha(), 255);
    // The workspace marker: ring, gap, dot.
    const QImage marker = Render(*FindIconGeometry(QStringLiteral("IconWorkspaceMarker")));
    // Going up from the centre, 8 pixels out falls in the gap and 14 pixels out on the ring.
    EXPECT_EQ(marker.pixelColor(24, 24).alpha(), 255);
    EXPECT_EQ(marker.pixelColor(24, 16).alpha(), 0);
    EXPECT_EQ(marker.pixelColor(24, 10).alpha(), 255);
}

TEST(IconsTest, SideNavTemplatesAreBuiltAnewAndShareTheirResources) {
    EXPECT_EQ(SideNavTemplateKeys().size(), 14);
    for (const QString& key : SideNavTemplateKeys()) {
        const auto first = BuildSideNavTemplate(key);
        ASSERT_TRUE(first.has_value()) << key.toStdString();
        EXPECT_FALSE(first->shapes.empty());
        for (const auto& shape : first->shapes) EXPECT_FALSE(shape.path.isEmpty()) << key.toStdString();
    }
    const auto dryRun = BuildSideNavTemplate(QStringLiteral("SidebarIconDryRunTemplate"));
    EXPECT_EQ(dryRun->viewBox, QSizeF(16, 16));
    EXPECT_EQ(dryRun->shapes.front().path, FindIconGeometry(QStringLiteral("IconTestTube"))->path);
    // Template keys and icon keys are separate sets: a valid icon key builds no template.
    EXPECT_FALSE(BuildSideNavTemplate(QStringLiteral("IconSave")).has_value());
}

} // namespace
} // namespace kavel::gui
