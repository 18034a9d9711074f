/*
 * Checks that a build with the Geist fonts carries every weight and the licence text as Qt
 * resources, and that registering the fonts yields both family names.
 */
#include "gui/Assets/Fonts/EmbeddedFonts.h"

#include <gtest/gtest.h>

#include <QFile>

namespace kavel::gui {
namespace {

TEST(EmbeddedFontsTest, NineWeightsOfBothFamiliesWithTheirLicence) {
    // Has to come first, since the lookups below read from these resources; a build without the
    // fonts skips instead of failing.
    if (!EnsureEmbeddedFontResources()) GTEST_SKIP() << "built without the Geist fonts";
    for (const char* weight : {"Thin", "ExtraLight", "Light", "Regular", "Medium", "SemiBold", "Bold", "ExtraBold", "Black"}) {
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/Assets/Fonts/Geist/Geist-%1.ttf").arg(weight))) << weight;
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/Assets/Fonts/Geist_Mono/GeistMono-%1.ttf").arg(weight))) << weight;
    }
    QFile licence(":/Assets/Fonts/Geist/OFL.txt");
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
    EXPECT_TRUE(licence.readAll().contains("SIL Open Font License"));
    const QStringList families = RegisterEmbeddedFonts();
    EXPECT_TRUE(families.contains("Geist")) << families.join(", ").toStdString();
    EXPECT_TRUE(families.contains("Geist Mono")) << families.join(", ").toStdString();
}

} // namespace
} // namespace kavel::gui
