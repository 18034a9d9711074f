#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>

#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/KavelWidgets.h"
#include "tests/gui/Shell/ShellTestSupport.h"

namespace kavel::gui {
namespace {

using test::PixelAt;
using test::ThemeColor;

class StyleGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { test::ApplyMode(GetParam()); }
    void TearDown() override { test::ApplyMode(AppThemeMode::Dark); }
};

bool Contains(const QImage& image, const QColor& color) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).rgb() == color.rgb()) return true;
        }
    }
    return false;
}

TEST_P(StyleGrabTest, HoveredSideNavButtonsShowTheirStateColours) {
    for (const bool danger : {false, true}) {
        QDialog window;
        auto* layout = new QVBoxLayout(&window);
        auto* button = new SideNavButton(QStringLiteral("Save"), QStringLiteral("SidebarIconSaveTemplate"));
        button->setDanger(danger);
        layout->addWidget(button);
        window.resize(200, 60);
        window.show();
        const QImage rest = test::Grab(button);
        EXPECT_FALSE(Contains(rest, ThemeColor("KavelSideNavHoverColor")));
        EXPECT_TRUE(Contains(rest, ThemeColor("KavelTextFaintColor")));

        button->setAttribute(Qt::WA_UnderMouse, true);
        const QImage hover = test::Grab(button);
        const char* background = danger ? "KavelSideNavDangerHoverColor" : "KavelSideNavHoverColor";
        const char* foreground = danger ? "KavelSideNavDangerHoverForegroundColor" : "KavelSideNavHoverForegroundColor";
        EXPECT_EQ(PixelAt(hover, button->width() - 4, 16), ThemeColor(background)) << danger;
        EXPECT_TRUE(Contains(hover, ThemeColor(foreground))) << danger;
        EXPECT_EQ(button->height(), 32);
    }
    EXPECT_EQ(ThemeColor("KavelSideNavHoverColor"),
              GetParam() == AppThemeMode::Dark ? QColor(0x0D, 0x16, 0x30) : QColor(0xC8, 0xD5, 0xE8));
}

TEST_P(StyleGrabTest, SelectedItemsFollowTheirClassAndTheNormalList) {
    for (const bool normalList : {false, true}) {
        QListWidget list;
        list.setItemDelegate(new KavelItemDelegate(&list));
        if (normalList) SetKavelClass(&list, QStringLiteral("KavelNormalList"));
        for (const char* itemClass : {"", "KavelPrimary", "KavelSecondary"}) {
            auto* item = new QListWidgetItem(QStringLiteral("item"), &list);
            item->setData(KavelItemClassRole, QString::fromLatin1(itemClass));
            item->setSelected(true);
        }
        list.setSelectionMode(QAbstractItemView::MultiSelection);
        for (int i = 0; i < 3; ++i) list.item(i)->setSelected(true);
        list.resize(200, 120);
        list.show();
        const QImage image = test::Grab(list.viewport());
        const char* expected[] = {"KavelSurface2Color", "KavelAccentSoftColor", "KavelSecondarySelectionColor"};
        for (int i = 0; i < 3; ++i) {
            const QRect rect = list.visualItemRect(list.item(i));
            const QColor shown = PixelAt(image, rect.right() - 2, rect.center().y());
            EXPECT_EQ(shown, ThemeColor(normalList ? "KavelAccentSoftColor" : expected[i])) << normalList << i;
        }
    }
}

TEST_P(StyleGrabTest, MenusAndComboPanelsUseTheHeaderActiveColour) {
    QMenu menu;
    menu.addAction(QStringLiteral("One"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Two"));
    menu.popup(QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(PixelAt(test::Grab(&menu), 2, 2), ThemeColor("KavelHeaderActiveColor"));
    menu.close();

    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* combo = new QComboBox();
    combo->addItems({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")});
    ComboBoxMenuPaletteStyler::Attach(combo);
    layout->addWidget(combo);
    window.show();
    combo->showPopup();
    QTest::qWait(20);
    QWidget* panel = combo->view()->parentWidget();
    ASSERT_TRUE(panel->isVisible());
    const QImage image = test::Grab(panel);
    EXPECT_TRUE(Contains(image, ThemeColor("KavelHeaderActiveColor")));
    combo->hidePopup();
}

INSTANTIATE_TEST_SUITE_P(BothThemes, StyleGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

TEST(KavelToolTipFactoryTest, TextIsEscapedAndBlankRemovesTheTip) {
    QWidget widget;
    KavelToolTipFactory::SetText(&widget, QStringLiteral("<b>x</b> & y"));
    EXPECT_TRUE(widget.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; y")));
    for (const auto& blank : {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("   ")}) {
        KavelToolTipFactory::SetText(&widget, QStringLiteral("abc"));
        KavelToolTipFactory::SetText(&widget, blank);
        EXPECT_TRUE(widget.toolTip().isEmpty());
    }
}

TEST(KavelClassTest, AddingAndRemovingAClassRepolishesAtOnce) {
    test::ApplyMode(AppThemeMode::Dark);
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* divider = new QFrame();
    divider->setFixedHeight(6);
    layout->addWidget(divider);
    window.resize(100, 40);
    window.show();
    const QPoint centre = divider->rect().center();
    EXPECT_EQ(PixelAt(test::Grab(divider), centre.x(), centre.y()), ThemeColor("KavelBgColor"));
    SetKavelClass(divider, QStringLiteral("KavelDivider"));
    EXPECT_TRUE(HasKavelClass(divider, QStringLiteral("KavelDivider")));
    EXPECT_EQ(PixelAt(test::Grab(divider), centre.x(), centre.y()), ThemeColor("KavelBorderColor"));
    SetKavelClass(divider, QStringLiteral("KavelDivider"), false);
    EXPECT_EQ(PixelAt(test::Grab(divider), centre.x(), centre.y()), ThemeColor("KavelBgColor"));
}

} // namespace
} // namespace kavel::gui
