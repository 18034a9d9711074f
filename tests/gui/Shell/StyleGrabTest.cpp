/*
 * Checks the look of styled widgets by drawing them into images and comparing pixels with the
 * colours of the current theme. The StyleGrabTest cases run once for each theme: the fixture
 * applies the theme before a widget is made, and the test then shows the widget, puts it into a
 * state and grabs it. The theme belongs to the whole application, so it outlasts a test and has to
 * be put back. Hovering is simulated with a widget attribute, without moving a pointer. Two plain
 * tests at the end cover the escaping of tooltip text and the immediate effect of adding or
 * removing a style class.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/KavelToolTipFactory.h"
#include "gui/Styles/SideNavButton.h"
#include "tests/gui/Shell/ShellTestSupport.h"

namespace kavel::gui {
namespace {

using test::PixelAt;
using test::ThemeColor;

class StyleGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { test::ApplyMode(GetParam()); }
    // Dark is the theme that later tests find, whichever one this case used.
    void TearDown() override { test::ApplyMode(AppThemeMode::Dark); }
};

// Looks for an exact match, ignoring alpha. Blended edge pixels of text and icons do not count, so
// a colour is found only where at least one pixel is fully covered. It walks the image's own
// pixels, unlike PixelAt, which takes device-independent coordinates.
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
        // The hover colour must be absent at rest; otherwise finding it later would prove nothing
        // about hovering.
        EXPECT_FALSE(Contains(rest, ThemeColor("KavelSideNavHoverColor")));
        EXPECT_TRUE(Contains(rest, ThemeColor("KavelTextFaintColor")));

        // Qt's style options derive their mouse-over state from this attribute, so the next grab
        // is drawn as hovered wherever the real pointer is.
        button->setAttribute(Qt::WA_UnderMouse, true);
        const QImage hover = test::Grab(button);
        const char* background = danger ? "KavelSideNavDangerHoverColor" : "KavelSideNavHoverColor";
        const char* foreground = danger ? "KavelSideNavDangerHoverForegroundColor" : "KavelSideNavHoverForegroundColor";
        // The point lies near the right edge, past the short label, and at half of the button's
        // height of 32, so it shows plain background.
        EXPECT_EQ(PixelAt(hover, button->width() - 4, 16), ThemeColor(background)) << danger;
        EXPECT_TRUE(Contains(hover, ThemeColor(foreground))) << danger;
        EXPECT_EQ(button->height(), 32);
    }
    // The checks above read the expected colour from the same theme that paints the button, so a
    // wrong theme value would pass them. These literals pin one colour in each theme.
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
        // A list starts in single selection, where selecting an item clears the one before it.
        // Only after the change of mode can all three be selected together, so they are selected
        // again here.
        list.setSelectionMode(QAbstractItemView::MultiSelection);
        for (int i = 0; i < 3; ++i) list.item(i)->setSelected(true);
        list.resize(200, 120);
        list.show();
        const QImage image = test::Grab(list.viewport());
        // The order matches the item classes above. KavelNormalList on the list overrides them:
        // item 2 has KavelSecondarySelectionColor in a plain list, but KavelAccentSoftColor in a
        // normal one.
        const char* expected[] = {"KavelSurface2Color", "KavelAccentSoftColor", "KavelSecondarySelectionColor"};
        for (int i = 0; i < 3; ++i) {
            const QRect rect = list.visualItemRect(list.item(i));
            // Two pixels in from the right edge the row shows only its selection background, clear
            // of the text.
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
    // popup returns at once, whereas exec would block until the menu closes.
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
    // The list of an open combo box sits in a container of its own; grabbing that parent takes in
    // the frame around the list as well.
    QWidget* panel = combo->view()->parentWidget();
    ASSERT_TRUE(panel->isVisible());
    const QImage image = test::Grab(panel);
    EXPECT_TRUE(Contains(image, ThemeColor("KavelHeaderActiveColor")));
    combo->hidePopup();
}

// A combo box is one flat face at rest, under the pointer and open: its drop-down area has the face's
// colour up to the border (no button of the toolkit's own) and shows the chevron. The same holds in
// the folder picker, whose combo boxes take the same style sheet.
TEST_P(StyleGrabTest, ComboBoxesAreOneFlatFaceInEveryState) {
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* own = new QComboBox();
    own->addItems({QStringLiteral("main"), QStringLiteral("other")});
    ComboBoxMenuPaletteStyler::Attach(own);
    layout->addWidget(own);
    window.resize(260, 80);
    window.show();
    QFileDialog picker(nullptr, QStringLiteral("Open Working Folder"), QDir::tempPath());
    // A native dialog would offer no Qt combo boxes to find and style, so Qt's own dialog is asked
    // for before the picker is shown.
    picker.setOption(QFileDialog::DontUseNativeDialog, true);
    picker.setFileMode(QFileDialog::Directory);
    picker.show();
    QTest::qWait(20);
    const QList<QComboBox*> pickerCombos = picker.findChildren<QComboBox*>();
    // The loop below takes the first entry, which an empty list does not have.
    ASSERT_FALSE(pickerCombos.isEmpty());
    const QColor face = ThemeColor("KavelSurfaceColor");
    const QColor chevron = ThemeColor("KavelTextFaintColor");
    for (QComboBox* combo : {own, pickerCombos.first()}) {
        // The states build on each other: the hover attribute is not taken back, so the open box
        // is also a hovered one. The popup is hidden only after the last state.
        for (const char* state : {"rest", "hover", "open"}) {
            SCOPED_TRACE(combo == own ? "own" : "picker");
            if (state == std::string("hover")) combo->setAttribute(Qt::WA_UnderMouse, true);
            if (state == std::string("open")) {
                combo->showPopup();
                QTest::qWait(20);
                ASSERT_TRUE(combo->view()->isVisible());
            }
            const QImage image = test::Grab(combo);
            QStyleOptionComboBox option;
            option.initFrom(combo);
            // Asks the style where the arrow area lies instead of assuming a width, so the checks
            // follow the style sheet.
            const QRect button =
                combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo);
            ASSERT_TRUE(button.isValid()) << state;
            // Just inside the border, from left of the button to the rounded corners, along the top,
            // the bottom and the right: the face's colour only.
            const int right = combo->width() - 3;
            const int bottom = combo->height() - 3;
            // In a box 200 wide, right is 197 and x runs from 4 pixels left of the arrow area up
            // to 191. It stops short of the corner, where the rounding would mix in other colours.
            for (int x = button.left() - 4; x <= right - 6; ++x) {
                EXPECT_EQ(PixelAt(image, x, 2), face) << state << " top " << x;
                EXPECT_EQ(PixelAt(image, x, bottom), face) << state << " bottom " << x;
            }
            // This column is the last but one of the box. The rows begin at 8 and end 6 above the
            // bottom row, again to stay clear of the rounded corners.
            for (int y = 8; y <= bottom - 6; ++y) EXPECT_EQ(PixelAt(image, right + 1, y), face) << state << " right " << y;
            // The chevron: pixels close to the faint text colour inside the button area.
            int inked = 0;
            for (int y = button.top(); y <= button.bottom(); ++y) {
                for (int x = button.left(); x <= button.right(); ++x) {
                    const QColor c = PixelAt(image, x, y);
                    // The comparison applies to the whole sum, so each pixel adds 1 or 0.
                    // Differences of 10, 12 and 15 in the three channels make 37 and count, which
                    // lets slightly blended pixels of the thin chevron through.
                    inked += std::abs(c.red() - chevron.red()) + std::abs(c.green() - chevron.green()) +
                                 std::abs(c.blue() - chevron.blue()) <= 40;
                }
            }
            EXPECT_GE(inked, 6) << state;
        }
        combo->hidePopup();
    }
}

// Scroll bars of every view: a transparent track over the view's own background and a handle in the
// soft border colour.
TEST_P(StyleGrabTest, ScrollBarsTakeTheThemeInEveryView) {
    QDialog window;
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QPlainTextEdit();
    QStringList lines;
    // 200 long lines overflow the small window both ways, so that each view needs both of its
    // scroll bars.
    for (int i = 0; i < 200; ++i) lines << QStringLiteral("line %1 ").arg(i) + QString(120, QLatin1Char('x'));
    text->setPlainText(lines.join('\n'));
    // With wrapping on, the long lines would be folded to the width and the horizontal bar would
    // not appear.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* list = new QListWidget();
    list->addItems(lines);
    layout->addWidget(text);
    layout->addWidget(list);
    window.resize(300, 400);
    window.show();
    QTest::qWait(20);
    for (QAbstractScrollArea* view : {static_cast<QAbstractScrollArea*>(text), static_cast<QAbstractScrollArea*>(list)}) {
        for (QScrollBar* bar : {view->verticalScrollBar(), view->horizontalScrollBar()}) {
            ASSERT_TRUE(bar->isVisible());
            // The whole view is grabbed, not the bar alone, because the transparent track takes
            // its colour from what lies behind it. Points on the bar therefore have to be mapped
            // into the view.
            const QImage image = test::Grab(view);
            const QPoint origin = bar->mapTo(view, QPoint());
            // QScrollBar's own initStyleOption is protected, so the option is filled by hand. The
            // style works out the length and place of the handle from the range, page step and
            // position; without them the rectangle would not match the drawn handle.
            QStyleOptionSlider option;
            option.initFrom(bar);
            option.orientation = bar->orientation();
            option.minimum = bar->minimum();
            option.maximum = bar->maximum();
            option.sliderPosition = bar->sliderPosition();
            option.sliderValue = bar->value();
            option.pageStep = bar->pageStep();
            option.singleStep = bar->singleStep();
            const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
            ASSERT_TRUE(handle.isValid());
            const QPoint centre = origin + handle.center();
            EXPECT_EQ(PixelAt(image, centre.x(), centre.y()), ThemeColor("KavelBorderSoftColor"));
            // The track beyond the handle shows the view's background.
            const QPoint track = bar->orientation() == Qt::Vertical ? origin + QPoint(bar->width() / 2, bar->height() - 4)
                                                                    : origin + QPoint(bar->width() - 4, bar->height() / 2);
            // Neither view has been scrolled, so the handle lies at the start and a point 4 pixels
            // from the far end falls on bare track.
            EXPECT_EQ(PixelAt(image, track.x(), track.y()), ThemeColor("KavelSurfaceColor"));
        }
    }
}

// The last argument names the runs Dark and Light, which would otherwise appear as 0 and 1 in the
// test names.
INSTANTIATE_TEST_SUITE_P(BothThemes, StyleGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

TEST(KavelToolTipFactoryTest, TextIsEscapedAndBlankRemovesTheTip) {
    QWidget widget;
    KavelToolTipFactory::SetText(&widget, QStringLiteral("<b>x</b> & y"));
    // Looks for the escaped text within the tip, so the factory is free to put markup of its own
    // around it.
    EXPECT_TRUE(widget.toolTip().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; y")));
    for (const auto& blank : {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("   ")}) {
        // A tip is set anew before each blank value, so an empty result comes from that value and
        // not from the round before.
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
    // The grab follows the change with no events processed in between, so the new colour shows
    // only if SetKavelClass restyles the widget itself. The removal below is held to the same.
    EXPECT_EQ(PixelAt(test::Grab(divider), centre.x(), centre.y()), ThemeColor("KavelBorderColor"));
    SetKavelClass(divider, QStringLiteral("KavelDivider"), false);
    EXPECT_EQ(PixelAt(test::Grab(divider), centre.x(), centre.y()), ThemeColor("KavelBgColor"));
}

} // namespace
} // namespace kavel::gui
