/*
 * Builds real widgets, brings them into a state worth seeing and passes each window to one common
 * grab check. The mode parameter is applied before a test body creates its widgets, so every body
 * runs once per theme, and the dark mode is restored for whatever test follows. The message and
 * progress windows are grabbed in two states each, under separate names so that one screenshot
 * does not overwrite the other.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>

#include "gui/GuiCompositionRoot.h"
#include "gui/Styles/ComboBoxMenuPaletteStyler.h"
#include "gui/Styles/KavelClass.h"
#include "gui/Styles/KavelItemDelegate.h"
#include "gui/Styles/SideNavButton.h"
#include "gui/Views/Main/MainView.h"
#include "gui/Views/Main/MainWindow.h"
#include "gui/Views/Widgets/MessageWindow.h"
#include "gui/Views/Widgets/ProgressWindow.h"
#include "tests/gui/Shell/ShellTestSupport.h"

namespace kavel::gui {
namespace {

// Grabs each window in both themes, checks its size and that something was drawn, and writes the
// grab to $KAVEL_SCREENSHOT_DIR as "<window>-<theme>.png" when that is set (scripts/screenshots).
class WindowGrabTest : public ::testing::TestWithParam<AppThemeMode> {
protected:
    void SetUp() override { test::ApplyMode(GetParam()); }
    void TearDown() override { test::ApplyMode(AppThemeMode::Dark); }

    void Check(QWidget* window, const QString& name, QSize size, bool empty = false) {
        test::CheckGrab(window, name, size, empty);
    }
};

TEST_P(WindowGrabTest, MessageWindow) {
    // The tags in the message make the grab show how the window treats markup in its text.
    MessageWindowOptions options = MessageWindowOptions::Confirmation(
        QStringLiteral("Delete snapshot"), QStringLiteral("Delete snapshot 20260301-091502 of space main? <b>This</b> "
                                                          "cannot be undone."));
    // The window has no parent and is not deleted here. QPointer turns null if it is destroyed on
    // closing, where a plain pointer would dangle.
    QPointer<MessageWindow> window = new MessageWindow();
    window->ShowInternalAsync(nullptr, options);
    // The height passed in is the window's own, so this call pins down the width of 520 and leaves
    // the height to the text.
    Check(window, QStringLiteral("message-confirmation"), QSize(520, window->height()));
    window->close();

    MessageWindowOptions error;
    error.Title = QStringLiteral("Save failed");
    error.Message = QStringLiteral("kavel exited with code 1.");
    error.Details = QStringLiteral("Command: kavel save -m x\nWorking directory: /home/user/work\n\n"
                                   "Error: The workspace is locked by another kavel process.");
    error.Icon = MessageWindowIcon::Error;
    window = new MessageWindow();
    window->ShowInternalAsync(nullptr, error);
    // The button is found by its object name, so renaming it would make this a call through null.
    // The click must come before the grab, which is meant to show the details.
    window->findChild<QPushButton*>(QStringLiteral("DetailsButton"))->click();
    Check(window, QStringLiteral("message-details"), QSize(520, window->height()));
    EXPECT_GE(window->height(), 360);
    window->close();
}

TEST_P(WindowGrabTest, ProgressWindow) {
    ProgressWindow window;
    window.setWindowTitle(QStringLiteral("Save"));
    Check(&window, QStringLiteral("progress"), QSize(560, 160));
    // The lines arrive while the details are still folded, so the second grab shows output that
    // was received before they were opened.
    for (int i = 0; i < 40; ++i) window.AppendOutput(QStringLiteral("Hashing files: %1 of 40").arg(i + 1));
    window.ExpandDetails();
    window.TitleText()->setText(QStringLiteral("Save failed (exit code 1)"));
    window.FinishForUserClose();
    Check(&window, QStringLiteral("progress-details"), QSize(560, 420));
    window.close();
}

TEST_P(WindowGrabTest, SharedControls) {
    // The shared controls in their classes, as the later windows use them.
    QDialog gallery;
    gallery.setWindowTitle(QStringLiteral("Controls"));
    // The controls below are created without a parent. Adding nav and right to this layout makes
    // the dialog their parent, and it deletes them when it goes out of scope.
    auto* columns = new QHBoxLayout(&gallery);
    auto* nav = new QVBoxLayout();
    const char* templates[] = {"SidebarIconWorkingFolderTemplate", "SidebarIconRevealTemplate",
                               "SidebarIconInitializeTemplate", "SidebarIconSaveTemplate",
                               "SidebarIconExtractTemplate", "SidebarIconSpaceTemplate",
                               "SidebarIconVerifyTemplate", "SidebarIconDiffTemplate",
                               "SidebarIconDryRunTemplate", "SidebarIconFuseTemplate",
                               "SidebarIconRestoreTemplate", "SidebarIconRepairTemplate",
                               "SidebarIconDeleteTemplate", "SidebarIconPruneTemplate"};
    for (const char* key : templates) {
        // Drops the 11 characters of "SidebarIcon" and then the 8 of "Template", so
        // "SidebarIconSaveTemplate" becomes "Save".
        QString label = QString::fromLatin1(key).mid(11);
        label.chop(8);
        auto* button = new SideNavButton(label, QString::fromLatin1(key));
        if (label == QLatin1String("Delete") || label == QLatin1String("Prune")) button->setDanger(true);
        // Setting the attribute imitates hovering without a pointer. Save shows the ordinary
        // hover, Delete the hover of a danger button, and Prune a danger button at rest.
        if (label == QLatin1String("Save") || label == QLatin1String("Delete")) button->setAttribute(Qt::WA_UnderMouse);
        nav->addWidget(button);
    }
    nav->addStretch(1);
    columns->addLayout(nav);
    auto* right = new QVBoxLayout();
    auto* dim = new QLabel(QStringLiteral("KavelDim text"));
    SetKavelClass(dim, QStringLiteral("KavelDim"));
    auto* mono = new QLabel(QStringLiteral("/home/user/work (KavelMono)"));
    SetKavelClass(mono, QStringLiteral("KavelMono"));
    auto* edit = new QLineEdit(QStringLiteral("text box"));
    auto* combo = new QComboBox();
    combo->addItems({QStringLiteral("main"), QStringLiteral("feature")});
    ComboBoxMenuPaletteStyler::Attach(combo);
    auto* plain = new QPushButton(QStringLiteral("Button"));
    auto* toggle = new QPushButton(QStringLiteral("Toggle (checked)"));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    auto* list = new QListWidget();
    list->setItemDelegate(new KavelItemDelegate(list));
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    for (const char* itemClass : {"", "KavelPrimary", "KavelSecondary", ""}) {
        auto* item = new QListWidgetItem(QStringLiteral("snapshot %1").arg(QString::fromLatin1(itemClass)), list);
        item->setData(KavelItemClassRole, QString::fromLatin1(itemClass));
        // The item joins the list on construction, so count() is 1 for the first one. The first
        // plain item and both classed ones end up selected and the last plain one does not, which
        // needs the multiple selection mode.
        item->setSelected(itemClass[0] != 0 || list->count() == 1);
    }
    auto* divider = new QFrame();
    divider->setFixedHeight(1);
    SetKavelClass(divider, QStringLiteral("KavelDivider"));
    // The element type is spelled out because a braced list of different pointer types would not
    // deduce one.
    for (QWidget* widget : std::initializer_list<QWidget*>{dim, mono, edit, combo, plain, toggle, divider, list}) {
        right->addWidget(widget);
    }
    columns->addLayout(right, 1);
    gallery.resize(600, 640);
    Check(&gallery, QStringLiteral("controls"), QSize(600, 640));
}

// Any mode other than Dark is named Light here, so adding System to the values would produce a
// duplicate test name.
INSTANTIATE_TEST_SUITE_P(BothThemes, WindowGrabTest, ::testing::Values(AppThemeMode::Dark, AppThemeMode::Light),
                         [](const auto& info) { return info.param == AppThemeMode::Dark ? "Dark" : "Light"; });

} // namespace
} // namespace kavel::gui
