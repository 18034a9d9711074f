// The space manager: its list of the workspace's spaces and the four operations it hands to the
// space action, with the fake kavel and scripted message boxes, and end to end with the real kavel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "gui/Actions/WorkspaceEditSpaceAction.h"
#include "gui/Commands/CommandService.h"
#include "gui/Views/Maintenance/SpaceWindow.h"
#include "tests/gui/Actions/ActionTestSupport.h"
#include "tests/gui/Views/Main/MainViewTestSupport.h"

namespace kavel::gui::test {
namespace {

// Drives the space window through its own widgets and checks what reaches kavel, the message boxes
// and the list. A shared fixture holds the window, its action and the scripted dialogs, and two
// test classes mix it in: one over a fake workspace that records each run, one over a real
// workspace. OpenOver comes first and waits for the list to load; tests then select, type and
// press, and a press waits for its operation to end. Close deletes the windows before the
// workspace under them is torn down.
void WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Builds the expected list in display order, the flag marking the current space. QLatin1String
// reads one byte as one character, so names here must stay within Latin-1.
QList<SpaceItem> Items(std::initializer_list<std::pair<const char*, bool>> rows) {
    QList<SpaceItem> items;
    for (const auto& [name, current] : rows) items.append({QLatin1String(name), current});
    return items;
}

// The window over a workspace folder, its action answering through scripted boxes.
class SpaceWindowFixture {
protected:
    // The scripted dialogs are in place before the window exists, so no operation can open a real
    // box. Their owner can be set only once the window is built.
    void OpenOver(const QString& workspace) {
        m_action->UseSeams({m_dialogs, nullptr, nullptr});
        m_window = new SpaceWindow(workspace, m_action);
        m_dialogs->Owner = m_window;
        m_window->show();
        WaitLoaded();
    }
    // Deleting a null pointer does nothing, so this also works when a test never opened the window
    // or the window is already gone.
    void Close() {
        delete m_window.data();
        for (const auto& window : m_dialogs->Progress) delete window.data();
    }
    void WaitLoaded() {
        // Being idle is not enough: the list must also have a row. A workspace without spaces
        // would therefore time out here and record a failure.
        EXPECT_TRUE(WaitUntil([&] { return !m_window->IsOperationRunning() && m_window->Model().rowCount() > 0; }));
        Settle();
    }
    // Clicks a button and waits until the operation it started has ended.
    void Press(const char* button) {
        Find<QPushButton>(m_window.data(), button)->click();
        // The window counts as running as soon as the click returns, so this cannot pass before
        // the operation starts. If the click starts nothing, as with no selection, the wait ends
        // at once.
        EXPECT_TRUE(WaitUntil([&] { return !m_window->IsOperationRunning(); }));
        Settle();
    }
    // Matches the name exactly, including case. An unknown name leaves the selection as it was and
    // reports no failure.
    void Select(const QString& name) {
        const QList<SpaceItem>& items = m_window->Model().Items();
        for (qsizetype row = 0; row < items.size(); ++row) {
            if (items[row].Name == name) {
                Find<QListView>(m_window.data(), "SpacesList")->setCurrentIndex(m_window->Model().index(static_cast<int>(row)));
            }
        }
    }
    // Gives an empty string when no row is selected, so a comparison with a real name fails
    // instead of reading an empty optional.
    QString SelectedName() const {
        const std::optional<SpaceItem> selected = m_window->GetSelected();
        return selected ? selected->Name : QString();
    }
    QLineEdit* Box(const char* name) const { return Find<QLineEdit>(m_window.data(), name); }

    std::shared_ptr<ScriptedDialogs> m_dialogs = std::make_shared<ScriptedDialogs>();
    // Members are initialised in the order they are declared, so the runner has to stand before
    // the action that is built from it.
    std::shared_ptr<CommandService> m_runner = std::make_shared<CommandService>(2000);
    std::shared_ptr<WorkspaceEditSpaceAction> m_action = std::make_shared<WorkspaceEditSpaceAction>(m_runner);
    QPointer<SpaceWindow> m_window;
};

class SpaceWindowTest : public ::testing::Test, public SpaceWindowFixture {
protected:
    void SetUp() override {
        const QString snapshots = m_ws.Path() + "/.kavel/snapshots";
        QDir().mkpath(snapshots + "/b");
        QDir().mkpath(snapshots + "/A");
        // The trailing newline must not become part of the name: the list has to match this line
        // to the folder "b" to mark it as current.
        WriteText(snapshots + "/current", "b\n");
        OpenOver(m_ws.Path());
    }
    void TearDown() override { Close(); }

    FakeWorkspace m_ws;
};

TEST(SpaceWindowConstruction, NeedsAnActionAndDoesNothingWithoutOne) {
    try {
        SpaceWindow window(QStringLiteral("/ws"), nullptr);
        ADD_FAILURE() << "constructed without an action";
    } catch (const ArgumentNullError& error) {
        EXPECT_EQ(error.ParamName(), "editSpace");
    }
    // This window is given neither a workspace nor an action. The fake workspace is here to record
    // a run if one of the buttons started one after all.
    FakeWorkspace ws;
    SpaceWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Spaces"));
    for (const char* button : {"CreateButton", "RenameButton", "SwitchButton", "DeleteButton"}) {
        Find<QPushButton>(&window, button)->click();
    }
    Await(window.ReloadSpacesAsync());
    EXPECT_EQ(window.Model().rowCount(), 0);
    EXPECT_TRUE(ws.Runs().isEmpty());
}

TEST_F(SpaceWindowTest, ListsTheSpacesSortedWithTheCurrentOneSelected) {
    EXPECT_EQ(m_window->Model().Items(), Items({{"A", false}, {"b", true}}));
    EXPECT_EQ(SelectedName(), QStringLiteral("b"));
    EXPECT_EQ(m_window->size(), QSize(760, 570));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(m_window->minimumSize(), m_window->maximumSize());
    EXPECT_EQ(SpaceItem({"b", true}).ToString(), QStringLiteral("SpaceItem { Name = b, IsCurrent = True }"));
}

TEST_F(SpaceWindowTest, CreateRunsWithTheTrimmedNameEmptiesTheBoxAndKeepsTheCurrentSelected) {
    // Opening already selects b. Moving to A first makes the later check on b show that the reload
    // after a create selects the current space again.
    Select(QStringLiteral("A"));
    Box("NewSpaceNameBox")->setText(QStringLiteral(" feature "));
    // Press would wait for the end of the operation, and the disabled buttons could then no longer
    // be observed.
    Find<QPushButton>(m_window.data(), "CreateButton")->click();
    // While it runs, the four command buttons are disabled.
    for (const char* button : {"CreateButton", "RenameButton", "SwitchButton", "DeleteButton"}) {
        EXPECT_FALSE(Find<QPushButton>(m_window.data(), button)->isEnabled()) << button;
    }
    EXPECT_TRUE(Find<QPushButton>(m_window.data(), "CloseButton")->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsOperationRunning(); }));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("space create feature")});
    EXPECT_EQ(m_ws.Log().first(), "cwd=" + m_ws.Path());
    EXPECT_TRUE(Box("NewSpaceNameBox")->text().isEmpty());
    EXPECT_EQ(SelectedName(), QStringLiteral("b"));
    EXPECT_TRUE(Find<QPushButton>(m_window.data(), "CreateButton")->isEnabled());
}

TEST_F(SpaceWindowTest, BlankOrFailedInputKeepsTheBoxes) {
    // Three spaces trim to nothing, so the name is refused before kavel runs, yet the box keeps
    // the text exactly as typed.
    Box("NewSpaceNameBox")->setText(QStringLiteral("   "));
    Press("CreateButton");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Invalid name"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Space name is empty."));
    EXPECT_EQ(Box("NewSpaceNameBox")->text(), QStringLiteral("   "));

    // Space b is still selected from opening, so it is the empty new name that is refused here.
    Press("RenameButton");
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("Old name or new name is empty."));
    EXPECT_TRUE(m_ws.Runs().isEmpty());

    // From here the fake kavel exits with 1. The run takes place but fails, and the typed name
    // stays in the box, unlike after a successful create.
    m_ws.Env().Set("FAKE_KAVEL_EXIT", QStringLiteral("1"));
    Box("NewSpaceNameBox")->setText(QStringLiteral("A"));
    Press("CreateButton");
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Create failed"));
    EXPECT_EQ(Box("NewSpaceNameBox")->text(), QStringLiteral("A"));
}

TEST_F(SpaceWindowTest, RenameAndSwitchActOnTheSelectedSpace) {
    Select(QStringLiteral("A"));
    Box("RenameNewNameBox")->setText(QStringLiteral(" alpha "));
    Press("RenameButton");
    // The reload after the rename selects the current space b again, so A has to be chosen anew.
    // It is still listed because the fake kavel leaves the folders alone.
    Select(QStringLiteral("A"));
    Press("SwitchButton");
    EXPECT_EQ(m_ws.Runs(), (QStringList{QStringLiteral("space rename A alpha"), QStringLiteral("space use A")}));
    EXPECT_TRUE(Box("RenameNewNameBox")->text().isEmpty());

    // Without a selection the three do nothing at all.
    Find<QListView>(m_window.data(), "SpacesList")->selectionModel()->clearSelection();
    // Emptied so that the check below counts only boxes from these three presses; the run count
    // stays at the two from above.
    m_dialogs->Shown.clear();
    for (const char* button : {"RenameButton", "SwitchButton", "DeleteButton"}) Press(button);
    EXPECT_EQ(m_ws.Runs().size(), 2);
    EXPECT_TRUE(m_dialogs->Shown.empty());
}

TEST_F(SpaceWindowTest, DeleteAsksFirstAndOnlyYesRunsIt) {
    // The row selected at opening is the current space b, which is why the question and the later
    // run name b.
    m_dialogs->Confirm = MessageWindowResult::No;
    Press("DeleteButton");
    EXPECT_TRUE(m_ws.Runs().isEmpty());
    ASSERT_EQ(m_dialogs->Shown.size(), 1u);
    // This refers to an element inside Shown, so it is read in full before the next press adds
    // another box.
    const MessageWindowOptions& asked = m_dialogs->Shown.front();
    EXPECT_EQ(asked.Title, QStringLiteral("Confirm delete"));
    EXPECT_EQ(asked.Message, QStringLiteral("Delete the selected space?"));
    EXPECT_EQ(asked.Details, QStringLiteral("Space:\nb"));
    EXPECT_EQ(asked.Buttons, MessageWindowButtons::YesNo);
    EXPECT_EQ(asked.DefaultResult, MessageWindowResult::No);

    m_dialogs->Confirm = MessageWindowResult::Yes;
    Press("DeleteButton");
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("space delete b")});

    // Enter in the real box answers No.
    m_action->UseSeams(ActionSeams::Default());
    // Press cannot be used here: the operation stays open until the box is answered, so its wait
    // would run out.
    Find<QPushButton>(m_window.data(), "DeleteButton")->click();
    QWidget* box = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QStringLiteral("MessageWindow") && widget->isVisible()) box = widget;
        }
        return box != nullptr;
    }));
    QTest::keyClick(box, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsOperationRunning(); }));
    // The one run is the delete confirmed with Yes earlier; Enter added none.
    EXPECT_EQ(m_ws.Runs().size(), 1);
}

TEST_F(SpaceWindowTest, TheRowMenuSwitchesToTheRowItWasOpenedOn) {
    auto* list = Find<QListView>(m_window.data(), "SpacesList");
    // Row 0 is A while b is the current space, so the recorded run tells whether the menu used the
    // clicked row.
    const QPoint row = list->visualRect(m_window->Model().index(0)).center();
    QTest::mouseClick(list->viewport(), Qt::RightButton, Qt::NoModifier, row);
    // The simulated click delivers only mouse events, so the context menu event is sent
    // separately, with the same point in viewport and global coordinates.
    QContextMenuEvent event(QContextMenuEvent::Mouse, row, list->viewport()->mapToGlobal(row));
    QApplication::sendEvent(list->viewport(), &event);
    auto* menu = m_window->findChild<QMenu*>(QStringLiteral("SpaceRowMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("Change current space"));
    menu->actions().first()->trigger();
    menu->close();
    // Idle alone could already be true before the triggered action has started, so the wait also
    // asks for a recorded run.
    ASSERT_TRUE(WaitUntil([&] { return !m_window->IsOperationRunning() && !m_ws.Runs().isEmpty(); }));
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("space use A")});
}

TEST_F(SpaceWindowTest, TheListTakesTheFocusBackWhenTheWindowIsActivated) {
    m_window->activateWindow();
    auto* list = Find<QListView>(m_window.data(), "SpacesList");
    ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == list; }));
    // Moves the focus off the list, and the second window then takes the activation, so the last
    // wait sees a real return to the list.
    Box("NewSpaceNameBox")->setFocus();
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return other.isActiveWindow(); }));
    m_window->activateWindow();
    EXPECT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == list; }));
}

TEST_F(SpaceWindowTest, EscapeCloses) {
    QTest::keyClick(m_window.data(), Qt::Key_Escape);
    EXPECT_FALSE(m_window->isVisible());
}

class SpaceWindowEndToEndTest : public GuiWorkspaceFixture, public SpaceWindowFixture {
protected:
    void TearDown() override {
        // The window goes first, while the workspace folder it shows still exists.
        Close();
        GuiWorkspaceFixture::TearDown();
    }
    // Reads the file that kavel writes instead of asking the window, so a switch is checked
    // independently of the list. A file that cannot be opened gives an empty string.
    QString Current() const {
        QFile file(Ws() + "/.kavel/snapshots/current");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }
};

TEST_F(SpaceWindowEndToEndTest, CreateSwitchAndARefusedDelete) {
    OpenOver(Ws());
    EXPECT_EQ(m_window->Model().Items(), Items({{"main", true}}));
    Box("NewSpaceNameBox")->setText(QStringLiteral(" feature "));
    Press("CreateButton");
    // Creating a space does not switch to it: main stays current and selected, and the new name is
    // sorted in before it.
    EXPECT_EQ(m_window->Model().Items(), Items({{"feature", false}, {"main", true}}));
    EXPECT_EQ(SelectedName(), QStringLiteral("main"));

    Select(QStringLiteral("feature"));
    Press("SwitchButton");
    EXPECT_EQ(Current(), QStringLiteral("feature"));
    EXPECT_EQ(m_window->Model().Items(), Items({{"feature", true}, {"main", false}}));
    EXPECT_EQ(SelectedName(), QStringLiteral("feature"));

    // kavel refuses to delete the current space; its reason reaches the failure message.
    Press("DeleteButton");
    // The switch left feature both current and selected, so the delete is aimed at the current
    // space. The scripted answer lets it through to kavel, and the refusal comes from there.
    EXPECT_EQ(m_dialogs->LastTitle(), QStringLiteral("Delete failed"));
    EXPECT_EQ(m_dialogs->Last().Message, QStringLiteral("'kavel space delete' failed."));
    EXPECT_TRUE(m_dialogs->Last().Details.value_or(QString()).contains(QStringLiteral("is current (cannot delete)")));
    EXPECT_TRUE(QDir(Ws() + "/.kavel/snapshots/feature").exists());
    EXPECT_EQ(m_window->Model().Items().size(), 2);
}

} // namespace
} // namespace kavel::gui::test
