// The activity window: header, read states and their warnings, paging and selection, the record
// switch, the side navigation and the operations, over made-up stores with the fake kavel and end
// to end over the real stores and the real kavel.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include "gui/Styles/SideNavButton.h"
#include "gui/Views/Activity/ActivityWindowText.h"
#include "gui/Views/Widgets/RootSplitView.h"
#include "gui/Views/Widgets/ToggleSwitch.h"
#include "gui/WorkspaceWindowOpener.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Activity/ActivityWindowTestSupport.h"

namespace kavel::gui {
namespace {

using test::ActivityWindowHarness;
using test::Find;
using test::WaitUntil;
using State = GuiActivityReadState;

QTableView* List(QWidget* window) { return Find<QTableView>(window, "ActivityList"); }

// Reads the text from the model, not from what is painted. The row counts from the top of the
// current page, so row 0 on the third page is the entry "@200".
QString Cell(QWidget* window, int row, int column) {
    QAbstractItemModel* model = List(window)->model();
    return model->data(model->index(row, column)).toString();
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller cannot
// tell the two apart.
QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when the function returns, so the bytes are there for the next read. A failed
// ASSERT leaves just this helper, not the test that called it.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The member names of a JSON object text, in their order.
QStringList KeysInOrder(const QByteArray& json) {
    QStringList keys;
    // QJsonObject keeps its keys sorted, so the order has to come from the text itself. The
    // pattern takes a quoted name made of letters and followed by a colon, at any depth:
    // {"enabled": true, "maxEntries": 5} gives enabled, maxEntries.
    static const QRegularExpression key(QStringLiteral("\"([A-Za-z]+)\"\\s*:"));
    for (auto match = key.globalMatch(QString::fromUtf8(json)); match.hasNext();) keys << match.next().captured(1);
    return keys;
}

// Malformed text, or an array at the root, gives an empty object. The parameter is a copy because
// a leading byte order mark is cut off in place.
QJsonObject ParseObject(QByteArray json) {
    if (json.startsWith("\xEF\xBB\xBF")) json.remove(0, 3);
    return QJsonDocument::fromJson(json).object();
}

TEST(ActivityWindowTest, WithoutStoresItShowsTheNotConfiguredState) {
    // The harness is used without Open, so the window is shown before any store has been handed to
    // it.
    ActivityWindowHarness h;
    h.Window->show();
    h.WaitIdle();
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Not configured"));
    EXPECT_EQ(h.TextOf("EntriesText"), QStringLiteral("0"));
    EXPECT_EQ(h.TextOf("DbSizeText"), QStringLiteral("0 B"));
    EXPECT_EQ(h.TextOf("HeadHashText"), QStringLiteral("-"));
    EXPECT_EQ(h.TextOf("PrunedText"), QStringLiteral("-"));
    EXPECT_EQ(h.TextOf("RecordStateText"), QStringLiteral("Off"));
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("0 entries"));
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("-"));
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    // What works on the log is disabled without stores, while opening the folder and the settings
    // stays possible.
    for (const char* name : {"VerifyButton", "PruneButton", "ClearButton", "PrevButton", "NextButton"}) {
        EXPECT_FALSE(h.Enabled(name)) << name;
    }
    EXPECT_TRUE(h.Enabled("OpenFolderButton"));
    EXPECT_TRUE(h.Enabled("OpenSettingsButton"));
    EXPECT_EQ(h.Warnings(), QStringList{QStringLiteral("Activity services are not configured.")});
    EXPECT_EQ(h.Dialogs->Last().Icon, MessageWindowIcon::Warning);
    // The same problem is not reported twice.
    h.Refresh();
    EXPECT_EQ(h.Warnings().size(), 1);
}

TEST(ActivityWindowTest, PagesThroughTheLogAHundredEntriesAtATime) {
    // The stores are declared before the harness, so they are destroyed after it. The composition
    // given to the window holds their addresses.
    test::FakeActivityStore store;
    test::FakeActivitySettingsStore settings;
    store.Set(250);
    ActivityWindowHarness h;
    h.Open(h.Composition(&store, &settings), QStringLiteral("/work/photos"));
    EXPECT_EQ(h.TextOf("WorkspacePathText"), QStringLiteral("/work/photos"));
    EXPECT_EQ(h.TextOf("EntriesText"), QStringLiteral("250"));
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Ready"));
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("1-100 of 250"));
    EXPECT_EQ(List(h.Window)->model()->rowCount(), 100);
    EXPECT_EQ(Cell(h.Window, 0, 0), QStringLiteral("@0"));
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("entry-0"));
    EXPECT_FALSE(h.Enabled("PrevButton"));
    EXPECT_TRUE(h.Enabled("NextButton"));
    EXPECT_TRUE(h.Warnings().isEmpty());

    // Previous on the first page reads nothing.
    const int reads = store.StatusReads();
    // MovePage is called directly because the Previous button is disabled on this page, and
    // click() on a disabled button does nothing. The unchanged read counter shows that the window
    // did not even reload the same page.
    h.Window->MovePage(-ActivityWindow::kPageSize);
    h.WaitIdle();
    EXPECT_EQ(store.StatusReads(), reads);

    Find<QPushButton>(h.Window, "NextButton")->click();
    h.WaitIdle();
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("101-200 of 250"));
    Find<QPushButton>(h.Window, "NextButton")->click();
    h.WaitIdle();
    // Two steps of 100 bring the offset to 200. The 50 entries left fill the page, and the end of
    // the range stops at the total, 250, instead of 300.
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("201-250 of 250"));
    EXPECT_FALSE(h.Enabled("NextButton"));
    EXPECT_TRUE(h.Enabled("PrevButton"));
    EXPECT_EQ(List(h.Window)->model()->rowCount(), 50);
    EXPECT_EQ(Cell(h.Window, 0, 0), QStringLiteral("@200"));
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("entry-200"));

    // Pruned below the page offset: the next reload shows the last page.
    store.Set(150);
    h.Refresh();
    // The offset was 200 and 150 entries remain, so it is pulled back to 100, the start of the
    // last page that still has entries.
    EXPECT_EQ(h.Window->PageOffset(), 100);
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("101-150 of 150"));

    // A refresh keeps the selected entry while it is listed, else selects the first row.
    List(h.Window)->selectRow(7);
    // Row 7 of the page that starts at offset 100 is entry 107.
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("entry-107"));
    h.Refresh();
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("entry-107"));
    // A new prefix changes every id, so the selected entry is no longer listed although its row
    // still exists. The selection goes to row 0, which is entry 100, and does not stay on row 7.
    store.SetIdPrefix(QStringLiteral("other-"));
    h.Refresh();
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("other-100"));

    // An empty log.
    store.Set(0);
    h.Refresh();
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("0 entries"));
    // An empty log that could be read shows a head hash and "No"; the window without stores shows
    // a dash for both.
    EXPECT_EQ(h.TextOf("HeadHashText"), QStringLiteral("0000000000000000"));
    EXPECT_EQ(h.TextOf("PrunedText"), QStringLiteral("No"));
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("-"));
    EXPECT_FALSE(h.Enabled("PrevButton"));
    EXPECT_FALSE(h.Enabled("NextButton"));
}

TEST(ActivityWindowTest, ShowsTheSelectedEntryAndColoursItsResult) {
    test::ApplyMode(AppThemeMode::Dark);
    test::FakeActivityStore store;
    test::FakeActivitySettingsStore settings;
    store.Set(6);
    ActivityWindowHarness h;
    h.Open(h.Composition(&store, &settings), QStringLiteral("/work/photos"));
    List(h.Window)->selectRow(2);
    EXPECT_EQ(h.TextOf("SelectedIdText"), QStringLiteral("entry-2"));
    EXPECT_EQ(h.TextOf("SelectedStartedText"), QStringLiteral("2026-03-01 09:01:02"));
    EXPECT_EQ(h.TextOf("SelectedCommandText"), QStringLiteral("verify @0"));
    EXPECT_EQ(h.TextOf("SelectedResultText"), QStringLiteral("failed"));
    EXPECT_EQ(h.TextOf("SelectedExitCodeText"), QStringLiteral("6"));
    EXPECT_EQ(h.TextOf("SelectedErrorText"), QStringLiteral("Verification failed: 2 chunk files are missing."));
    EXPECT_EQ(h.TextOf("SelectedEntryHashText").size(), 64);
    // Row 0 has no error text. The dash must replace the message left over from row 2.
    List(h.Window)->selectRow(0);
    EXPECT_EQ(h.TextOf("SelectedErrorText"), QStringLiteral("-"));

    QAbstractItemModel* model = List(h.Window)->model();
    // Asks the model for the brush it gives the view, so the colour is checked without painting
    // the list.
    const auto foreground = [&](int row, int column) {
        return model->data(model->index(row, column), Qt::ForegroundRole).value<QBrush>().color();
    };
    // Rows 0, 2 and 4 of the fake log stand for three different results, and column 2 takes its
    // colour from them. Columns 5 and 0 of the same successful row keep the normal and the dim
    // text colour.
    EXPECT_EQ(foreground(0, 2), test::ThemeColor("KavelStatusSuccessColor"));
    EXPECT_EQ(foreground(2, 2), test::ThemeColor("KavelStatusFailureColor"));
    EXPECT_EQ(foreground(4, 2), test::ThemeColor("KavelWarningTextColor"));
    EXPECT_EQ(foreground(0, 5), test::ThemeColor("KavelTextColor"));
    EXPECT_EQ(foreground(0, 0), test::ThemeColor("KavelTextDimColor"));
    EXPECT_EQ(model->headerData(6, Qt::Horizontal).toString(), QStringLiteral("Short id"));
}

TEST(ActivityWindowTest, EachReadStateShowsItsTextAndWarnsOnce) {
    test::FakeActivityStore store;
    test::FakeActivitySettingsStore settings;
    ActivityWindowHarness h;
    store.Set(3);
    h.Open(h.Composition(&store, &settings), QStringLiteral("/work/photos"));
    // The field lists covers two things: whether the three entries appear, and whether Verify and
    // Clear are enabled. Broken settings still list the entries, since the log itself was read. A
    // null warning means that no box may appear, as for Ready and for a state value without a
    // name.
    const struct {
        State state;
        std::optional<QString> message;
        const char* text;
        bool lists;
        const char* warning;
    } cases[] = {
        {State::Busy, QStringLiteral("Activity DB is currently busy."), "Busy", false,
         "Activity DB is currently busy. Retry refresh."},
        {State::Unsupported, QStringLiteral("Unsupported activity DB schema version: 2."), "Unsupported", false,
         "Unsupported activity DB schema. Update the GUI or CLI. Unsupported activity DB schema version: 2."},
        {State::Ready, std::nullopt, "Ready", true, nullptr},
        {State::SettingsBroken, QStringLiteral("Unexpected token."), "Settings broken", true,
         "settings.json could not be parsed. Open settings.json and fix it. Unexpected token."},
        {State::ReadError, QStringLiteral("disk I/O error"), "Read error", false,
         "Activity data could not be read. disk I/O error"},
        {State::NoDatabase, QStringLiteral("Activity DB not found."), "No DB", false,
         "Activity DB not found. Existing settings may still be edited, but there are no entries to display."},
        {static_cast<State>(42), std::nullopt, "Unknown", false, nullptr},
    };
    for (const auto& c : cases) {
        store.Set(3, c.state, c.message);
        // Warnings pile up over the cases, so each one is measured against the count taken just
        // before its refresh.
        const qsizetype shown = h.Warnings().size();
        h.Refresh();
        EXPECT_EQ(h.TextOf("StateText"), QString::fromLatin1(c.text));
        EXPECT_EQ(List(h.Window)->model()->rowCount(), c.lists ? 3 : 0) << c.text;
        EXPECT_EQ(h.Enabled("VerifyButton"), c.lists) << c.text;
        EXPECT_EQ(h.Enabled("ClearButton"), c.lists) << c.text;
        if (c.warning == nullptr) {
            EXPECT_EQ(h.Warnings().size(), shown) << c.text;
        } else {
            ASSERT_EQ(h.Warnings().size(), shown + 1) << c.text;
            EXPECT_EQ(h.Warnings().last(), QString::fromLatin1(c.warning));
            // Refreshing in the same state must not add a second box. The count starts again from
            // the next case, whose state differs.
            h.Refresh();
            EXPECT_EQ(h.Warnings().size(), shown + 1) << c.text;
        }
    }
}

TEST(ActivityWindowTest, ChoosesWarningsAndPrunedTexts) {
    GuiActivityStatus status;
    GuiActivitySettingsLoadResult settings;
    // No settings.json is ever written at this path, so it names a file that does not exist,
    // whatever becomes of the temporary directory.
    const QString missing = QString::fromStdString(kavel::test::TempDir().Path()) + "/settings.json";
    // A settings problem is named first, with its message trimmed and a blank one left out: "  Bad
    // JSON.  " ends the warning as "Bad JSON." and " " adds nothing. The hint that settings.json
    // will be created needs a settings path; with an empty path just the text about the log
    // remains. With both sides Ready, the log's message is passed on as it is, or there is no
    // warning.
    const struct {
        State settingsState;
        std::optional<QString> settingsMessage;
        QString settingsPath;
        State state;
        std::optional<QString> message;
        std::optional<QString> warning;
    } cases[] = {
        {State::SettingsBroken, QStringLiteral("  Bad JSON.  "), missing, State::Ready, std::nullopt,
         QStringLiteral("settings.json could not be parsed. Open settings.json and fix it. Record activity cannot be "
                        "changed here until it is valid. Bad JSON.")},
        {State::ReadError, QStringLiteral(" "), missing, State::Ready, std::nullopt,
         QStringLiteral("settings.json could not be read. Built-in display defaults are used.")},
        {State::NoData, std::nullopt, missing, State::NoData, QStringLiteral("No activity data yet."),
         QStringLiteral("No activity data yet. settings.json is not present; built-in defaults are used. Changing "
                        "Record activity will create settings.json.")},
        {State::NoData, std::nullopt, missing, State::NoDatabase, std::nullopt,
         QStringLiteral("settings.json is not present; built-in defaults are used. Changing Record activity will "
                        "create settings.json.")},
        {State::NoData, std::nullopt, QString(), State::NoData, std::nullopt, QStringLiteral("No activity data yet.")},
        {State::NoWorkspace, std::nullopt, QString(), State::NoWorkspace,
         QStringLiteral("This folder is not a Kavel workspace."),
         QStringLiteral("This folder is not a Kavel workspace. No '.kavel' folder was found. This folder is not a "
                        "Kavel workspace.")},
        {State::Ready, std::nullopt, missing, State::Ready, std::nullopt, std::nullopt},
        {State::Ready, std::nullopt, missing, State::Ready, QStringLiteral("note"), QStringLiteral("note")},
    };
    // Both structures are reused, so every case sets all five fields; one left out would keep the
    // value of the case before.
    for (const auto& c : cases) {
        settings.State = c.settingsState;
        settings.Message = c.settingsMessage;
        settings.SettingsPath = c.settingsPath;
        status.State = c.state;
        status.Message = c.message;
        EXPECT_EQ(ActivityWindow::ChooseWarning(status, settings), c.warning) << c.warning.value_or("(none)").toStdString();
    }

    // Ticks are 100 nanoseconds long and count from the start of year 1. Taking off the
    // 621355968000000000 ticks up to 1970 leaves 1772356502 seconds of Unix time.
    const std::int64_t ticks = 639079533020000000LL;  // 2026-03-01 09:15:02 UTC
    // The id is cut to 12 characters, so "0193a1b2c3d4e5f6" shows as "0193a1b2c3d4" and a shorter
    // one stays whole. Zero ticks mean that no time is known. A time beyond kMaxTicks cannot be
    // formatted, but it still counts as pruned and gives a bare "Yes".
    const struct {
        QString retainedFrom;
        std::int64_t until;
        const char* text;
    } pruned[] = {
        {QStringLiteral("0193a1b2c3d4e5f6"), ticks, "Yes, until 2026-03-01 09:15:02 / 0193a1b2c3d4"},
        {QString(), ticks, "Yes, until 2026-03-01 09:15:02"},
        {QStringLiteral("0193a1b2"), 0, "Yes, from 0193a1b2"},
        {QString(), 0, "No"},
        {QString(), ActivityWindowText::kMaxTicks + 1, "Yes"},
    };
    for (const auto& c : pruned) {
        status.RetainedFromId = c.retainedFrom;
        status.PrunedUntilUtcTicks = c.until;
        EXPECT_EQ(ActivityWindow::FormatPrunedPrefix(status), QString::fromLatin1(c.text));
    }
    EXPECT_EQ(ActivityWindow::FormatReadState(static_cast<State>(-1)), QStringLiteral("Unknown"));
}

TEST(ActivityWindowTest, ThePaneToggleShowsAndHidesTheLabels) {
    ActivityWindowHarness h;
    h.Window->show();
    h.WaitIdle();
    auto* pane = Find<QWidget>(h.Window, "ActivityNavPane");
    auto* verify = Find<SideNavButton>(h.Window, "VerifyButton");
    const char* labels[] = {"NavVerifyLabel", "NavPruneLabel", "NavFolderLabel", "NavSettingsLabel", "NavClearLabel"};
    EXPECT_FALSE(h.Window->IsPaneOpen());
    EXPECT_EQ(pane->width(), RootSplitView::kCompactPaneLength);
    // isVisibleTo asks whether the label itself or a parent below the window is hidden, whether or
    // not the window is on the screen.
    for (const char* label : labels) EXPECT_FALSE(Find<QLabel>(h.Window, label)->isVisibleTo(h.Window)) << label;
    Find<QPushButton>(h.Window, "PaneToggleButton")->click();
    EXPECT_TRUE(h.Window->IsPaneOpen());
    // The label state changes within the click and is checked at once. The width is polled,
    // because the pane may need several turns of the event loop to reach it.
    EXPECT_TRUE(verify->isLabelVisible());
    EXPECT_TRUE(WaitUntil([&] { return pane->width() == RootSplitView::kOpenPaneLength; }));
    for (const char* label : labels) EXPECT_TRUE(Find<QLabel>(h.Window, label)->isVisibleTo(h.Window)) << label;
    EXPECT_GT(verify->width(), 100);
    Find<QPushButton>(h.Window, "PaneToggleButton")->click();
    EXPECT_FALSE(verify->isLabelVisible());
    EXPECT_TRUE(WaitUntil([&] { return pane->width() == RootSplitView::kCompactPaneLength; }));
    for (const char* label : labels) EXPECT_FALSE(Find<QLabel>(h.Window, label)->isVisibleTo(h.Window)) << label;
}

// ---- Operations, with the fake kavel

class ActivityOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Verify, Prune and Clear are disabled while no entries are listed, so the log must hold
        // some before the window opens.
        m_store.Set(3);
        m_h.Open(m_h.Composition(&m_store, &m_settings), m_ws.Path());
    }
    // click() returns as soon as the handler does, while a started run goes on in the background.
    // Callers have to wait before they look at the result.
    void Click(const char* name) { Find<QPushButton>(m_h.Window, name)->click(); }

    // Members are destroyed in reverse order, so the harness with its window goes first and the
    // workspace and stores it uses go after it.
    test::FakeWorkspace m_ws;
    test::FakeActivityStore m_store;
    test::FakeActivitySettingsStore m_settings;
    ActivityWindowHarness m_h;
};

TEST_F(ActivityOperationsTest, VerifyRunsAtOncePruneAndClearAfterTheirQuestion) {
    Click("VerifyButton");
    m_h.WaitIdle();
    EXPECT_EQ(m_ws.Runs(), QStringList{QStringLiteral("activity verify")});
    EXPECT_EQ(m_h.Dialogs->LastTitle(), QStringLiteral("Activity verified"));

    const struct {
        const char* button;
        const char* run;
        const char* title;
        const char* message;
        const char* note;
    } cases[] = {
        {"PruneButton", "activity prune", "Prune activity history?",
         "Old activity entries that exceed the configured retention policy will be removed.",
         "The retained prefix/hash-chain state remains in activity metadata."},
        {"ClearButton", "activity clear --force", "Clear activity history?",
         "This removes retained activity entries for this workspace.",
         "If recording is currently on, the clear operation itself may remain as a new entry."},
    };
    for (const auto& c : cases) {
        // Answered No: nothing runs and nothing is read again.
        m_h.Dialogs->Confirm = MessageWindowResult::No;
        // Both counters are taken before the first answer. After No they must be unchanged, and
        // after Yes they are the base for one more run and at least one more read.
        const int reads = m_store.StatusReads();
        const qsizetype runs = m_ws.Runs().size();
        Click(c.button);
        m_h.WaitIdle();
        EXPECT_EQ(m_ws.Runs().size(), runs) << c.button;
        EXPECT_EQ(m_store.StatusReads(), reads) << c.button;
        // Nothing follows an answer of No, so the last box is still the question. It is copied
        // before the round answered Yes can add boxes of its own.
        const MessageWindowOptions question = m_h.Dialogs->Last();
        EXPECT_EQ(question.Title, QString::fromLatin1(c.title));
        EXPECT_EQ(question.Message, QString::fromLatin1(c.message));
        EXPECT_EQ(question.Details, QStringLiteral("Working folder:\n") + m_ws.Path() + "\n\n" + QString::fromLatin1(c.note));
        EXPECT_EQ(question.Buttons, MessageWindowButtons::YesNo);
        EXPECT_EQ(question.Icon, MessageWindowIcon::Warning);
        // Both the default button and the way out without an answer mean No, so neither a stray
        // Enter nor closing the box removes entries.
        EXPECT_EQ(question.DefaultResult, MessageWindowResult::No);
        EXPECT_EQ(MessageWindow::GetCancelResult(question), MessageWindowResult::No);

        m_h.Dialogs->Confirm = MessageWindowResult::Yes;
        Click(c.button);
        EXPECT_TRUE(WaitUntil([&] { return m_ws.Runs().size() == runs + 1; }));
        m_h.WaitIdle();
        EXPECT_EQ(m_ws.Runs().last(), QString::fromLatin1(c.run));
        // The window reloaded after the run.
        EXPECT_GT(m_store.StatusReads(), reads);
    }
}

TEST_F(ActivityOperationsTest, WhileARunWaitsTheOperationsAreInert) {
    // Set before the click, because a process gets its environment when it is started.
    m_ws.Env().Set("FAKE_KAVEL_MODE", "wait-cancel");
    m_h.Window->activateWindow();
    // Row 2 is chosen because row 0 is what the window selects by itself; the check at the end
    // could not tell a kept selection from a new one otherwise.
    List(m_h.Window)->selectRow(2);
    Click("VerifyButton");
    // Both conditions are needed: the cancel request below goes to the progress window, and it has
    // to meet a run that has started. ASSERT also keeps back() from being called on an empty list.
    ASSERT_TRUE(WaitUntil([&] { return !m_h.Dialogs->Progress.empty() && m_ws.Runs().size() == 1; }));
    EXPECT_TRUE(m_h.Window->IsOperationRunning());
    for (const char* name : {"VerifyButton", "PruneButton", "ClearButton"}) EXPECT_FALSE(m_h.Enabled(name)) << name;
    EXPECT_TRUE(m_h.Enabled("OpenFolderButton"));
    const size_t shown = m_h.Dialogs->Shown.size();
    // Calling the methods directly goes past the disabled buttons. Futures that are already
    // finished, and no new box, show that the methods themselves refuse a second operation.
    for (QFuture<void> second : {m_h.Window->VerifyActivityAsync(), m_h.Window->PruneActivityAsync(),
                                 m_h.Window->ClearActivityAsync()}) {
        EXPECT_TRUE(second.isFinished());
    }
    EXPECT_EQ(m_h.Dialogs->Shown.size(), shown);
    // A refresh meanwhile keeps them disabled.
    m_h.Window->ReloadAll(true);
    // The run is still being held, so the wait is for the reload alone.
    EXPECT_TRUE(WaitUntil([&] { return !m_h.Window->IsReloading(); }));
    EXPECT_FALSE(m_h.Enabled("VerifyButton"));

    m_h.Dialogs->Progress.back()->RequestCancel();
    m_h.WaitIdle();
    EXPECT_EQ(m_h.Dialogs->LastTitle(), QStringLiteral("Activity verify canceled"));
    // Still one run: the three calls made meanwhile started nothing, not even after the first had
    // ended.
    EXPECT_EQ(m_ws.Runs().size(), 1);
    for (const char* name : {"VerifyButton", "PruneButton", "ClearButton"}) EXPECT_TRUE(m_h.Enabled(name)) << name;
    // The reload after the run kept the selected entry.
    EXPECT_EQ(m_h.TextOf("SelectedIdText"), QStringLiteral("entry-2"));
}

TEST_F(ActivityOperationsTest, OpenFolderAndSettingsGoThroughTheActionWithoutAReload) {
    const QString folder = m_ws.Path() + "/.kavel/activity";
    QDir().mkpath(folder);
    WriteBytes(folder + "/settings.json", "{}");
    const int reads = m_store.StatusReads();
    Click("OpenFolderButton");
    Click("OpenSettingsButton");
    // Both clicks are made before either result is awaited, and the paths must still arrive in the
    // order of the clicks.
    EXPECT_TRUE(WaitUntil([&] { return m_h.Shell->Opened.size() == 2; }));
    EXPECT_EQ(m_h.Shell->Opened, (QStringList{folder, folder + "/settings.json"}));
    EXPECT_EQ(m_store.StatusReads(), reads);
    EXPECT_TRUE(m_ws.Runs().isEmpty());
}

TEST(ActivityWindowTest, WithoutAnActionTheOperationsDoNothing) {
    test::FakeWorkspace ws;
    test::FakeActivityStore store;
    test::FakeActivitySettingsStore settings;
    store.Set(3);
    ActivityWindowHarness h;
    // The last argument leaves out the action and keeps the stores. The log is therefore read and
    // shown as Ready, although nothing can be run on it.
    h.Open(h.Composition(&store, &settings, false), ws.Path());
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Ready"));
    for (const char* name : {"VerifyButton", "PruneButton", "ClearButton"}) EXPECT_FALSE(h.Enabled(name)) << name;
    EXPECT_TRUE(h.Enabled("OpenFolderButton"));
    // The futures must already be finished when the calls return, or a caller waiting for one
    // would hang.
    EXPECT_TRUE(h.Window->OpenActivityFolderAsync().isFinished());
    EXPECT_TRUE(h.Window->PruneActivityAsync().isFinished());
    EXPECT_TRUE(h.Dialogs->Shown.empty());
    EXPECT_TRUE(h.Shell->Opened.isEmpty());
}

TEST(ActivityWindowTest, TheRecordSwitchAsksBeforeTurningRecordingOff) {
    test::FakeActivityStore store;
    test::FakeActivitySettingsStore settings;
    settings.Enabled = true;
    ActivityWindowHarness h;
    h.Open(h.Composition(&store, &settings), QStringLiteral("/work/photos"));
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    EXPECT_TRUE(toggle->isChecked());
    // The harness gives this answer to every question until it is changed.
    h.Dialogs->Confirm = MessageWindowResult::No;
    QTest::mouseClick(toggle, Qt::LeftButton);
    h.WaitIdle();
    const MessageWindowOptions question = h.Dialogs->Last();
    EXPECT_EQ(question.Title, QStringLiteral("Turn off activity recording?"));
    EXPECT_EQ(question.Message,
              QStringLiteral("Existing activity entries will remain, but future CLI operations will not be recorded."));
    EXPECT_EQ(question.Details, QStringLiteral("/work/photos"));
    EXPECT_EQ(question.DefaultResult, MessageWindowResult::No);
    // The click flipped the switch before the question was answered, so No has to turn it back and
    // leave the store as it was.
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(settings.Enabled);

    h.Dialogs->Confirm = MessageWindowResult::Yes;
    QTest::mouseClick(toggle, Qt::LeftButton);
    // Waits for the end of the reload as well as for the text, because the next click must not
    // land in the middle of a reload.
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("Off") && !h.Window->IsReloading(); }));
    EXPECT_FALSE(settings.Enabled);
    // Turning it on asks nothing.
    const size_t shown = h.Dialogs->Shown.size();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("On") && !h.Window->IsReloading(); }));
    EXPECT_TRUE(settings.Enabled);
    EXPECT_EQ(h.Dialogs->Shown.size(), shown);
}

// ---- End to end, over the real stores and kavel

class ActivityWindowEndToEndTest : public test::GuiWorkspaceFixture {
protected:
    QString SettingsPath() const { return Ws() + "/.kavel/activity/settings.json"; }
    // Turns recording on through the store, so that kavel records its runs before any window is
    // opened.
    void Record() { ASSERT_TRUE(ServiceFactory::ActivitySettingsStore()->SetEnabled(Ws(), true).Succeeded); }
};

TEST_F(ActivityWindowEndToEndTest, TheRecordSwitchRewritesOnlyTheEnabledKey) {
    const QByteArray initial = ReadBytes(SettingsPath());
    ActivityWindowHarness h;
    h.Open(h.RealComposition(), Ws());
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Ready"));
    EXPECT_EQ(h.TextOf("RecordStateText"), QStringLiteral("Off"));
    EXPECT_TRUE(h.Warnings().isEmpty());
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    ASSERT_TRUE(toggle->isEnabled());

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("On") && !h.Window->IsReloading(); }));
    const QByteArray on = ReadBytes(SettingsPath());
    // Comparing JSON objects ignores the order of their members, so the order is checked on the
    // text and the values separately below.
    EXPECT_EQ(KeysInOrder(on), KeysInOrder(initial));
    QJsonObject expected = ParseObject(initial);
    expected.insert(QStringLiteral("enabled"), true);
    EXPECT_EQ(ParseObject(on), expected);

    // Off, answered No: the file stays byte for byte and the switch shows on again.
    h.Dialogs->Confirm = MessageWindowResult::No;
    QTest::mouseClick(toggle, Qt::LeftButton);
    h.WaitIdle();
    EXPECT_EQ(ReadBytes(SettingsPath()), on);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(h.TextOf("RecordStateText"), QStringLiteral("On"));
}

// The text without the white space between tokens (strings are kept whole).
QByteArray Tokens(const QByteArray& json) {
    QByteArray tokens;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // An escape is copied as a pair, so the quote in \" does not end the string. Without this,
        // the blanks after it would be dropped as if they stood between tokens.
        if (inString && c == '\\') {
            tokens += json.mid(i, 2);
            ++i;
            continue;
        }
        // The state flips before the test below, and a quote is kept in either state because it is
        // not a blank. For example, {"a b": 1e3} becomes {"a b":1e3}.
        if (c == '"') inString = !inString;
        if (inString || !QByteArrayView(" \t\r\n").contains(c)) tokens += c;
    }
    return tokens;
}

TEST_F(ActivityWindowEndToEndTest, TheRecordSwitchKeepsEveryOtherValueAsWritten) {
    // The readers take only integer literals, so "18.0" rewritten as 18 would change what kavel keeps.
    const QByteArray original =
        R"({"enabled": false, "retentionDays": 18.0, "maxEntries": 1e3, "x": 17777777777777777777777777})";
    // The other values would also show a round trip through a number type: 1e3 could come back as
    // 1000, and the 26 digits of x fit neither a 64-bit integer nor a double exactly.
    WriteBytes(SettingsPath(), original);
    ActivityWindowHarness h;
    h.Open(h.RealComposition(), Ws());
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    ASSERT_TRUE(toggle->isEnabled());

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("On") && !h.Window->IsReloading(); }));
    // The replacement works on a copy, since the original is needed again below. It changes one
    // place, because "false" occurs once in the text.
    EXPECT_EQ(Tokens(ReadBytes(SettingsPath())), Tokens(QByteArray(original).replace("false", "true")));

    // Turning recording off asks first, so the answer must be set before the click. The step back
    // has to restore the first text, token for token.
    h.Dialogs->Confirm = MessageWindowResult::Yes;
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("Off") && !h.Window->IsReloading(); }));
    EXPECT_EQ(Tokens(ReadBytes(SettingsPath())), Tokens(original));
}

TEST_F(ActivityWindowEndToEndTest, ListsTheRunsKavelRecorded) {
    Record();
    // The command is expected to fail with exit code 4, which gives the list entries with a known
    // result and code.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Kavel({"history", "list"}).exitCode, 4);
    ActivityWindowHarness h;
    h.Open(h.RealComposition(), Ws());
    EXPECT_EQ(h.TextOf("EntriesText"), QStringLiteral("3"));
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Ready"));
    EXPECT_EQ(h.TextOf("PageText"), QStringLiteral("1-3 of 3"));
    EXPECT_EQ(h.TextOf("RecordStateText"), QStringLiteral("On"));
    EXPECT_EQ(Cell(h.Window, 0, 0), QStringLiteral("@0"));
    EXPECT_EQ(Cell(h.Window, 2, 0), QStringLiteral("@2"));
    EXPECT_EQ(Cell(h.Window, 0, 2), QStringLiteral("failed"));
    EXPECT_EQ(Cell(h.Window, 0, 3), QStringLiteral("4"));
    EXPECT_TRUE(Cell(h.Window, 0, 5).startsWith(QStringLiteral("history list"))) << Cell(h.Window, 0, 5).toStdString();
    EXPECT_EQ(h.TextOf("SelectedResultText"), QStringLiteral("failed"));
    EXPECT_EQ(h.TextOf("SelectedExitCodeText"), QStringLiteral("4"));
    EXPECT_EQ(h.TextOf("SelectedEntryHashText").size(), 64);
    // The head is the newest entry's hash.
    EXPECT_EQ(h.TextOf("HeadHashText"), h.TextOf("SelectedEntryHashText").left(16));
    // The size of a real database is not predictable, so the test just rules out the text for
    // zero.
    EXPECT_NE(h.TextOf("DbSizeText"), QStringLiteral("0 B"));
    EXPECT_TRUE(h.Warnings().isEmpty());
}

TEST_F(ActivityWindowEndToEndTest, ABrokenSettingsFileListsEntriesAndWarnsOnce) {
    Record();
    // The entry has to be recorded while the settings are still valid, before they are overwritten
    // below.
    EXPECT_EQ(Kavel({"history", "list"}).exitCode, 4);
    const QByteArray good = ReadBytes(SettingsPath());
    WriteBytes(SettingsPath(), "{ \"enabled\": tru");
    ActivityWindowHarness h;
    h.Open(h.RealComposition(), Ws());
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Settings broken"));
    EXPECT_EQ(List(h.Window)->model()->rowCount(), 1);
    // Broken settings lock the switch but not Verify, which works on the log.
    EXPECT_FALSE(Find<ToggleSwitch>(h.Window, "RecordToggle")->isEnabled());
    EXPECT_TRUE(h.Enabled("VerifyButton"));
    // ASSERT stops the test before the first warning is read from an empty list.
    ASSERT_EQ(h.Warnings().size(), 1);
    EXPECT_TRUE(h.Warnings()[0].startsWith(QStringLiteral(
        "settings.json could not be parsed. Open settings.json and fix it. Record activity cannot be changed here "
        "until it is valid.")))
        << h.Warnings()[0].toStdString();
    h.Refresh();
    EXPECT_EQ(h.Warnings().size(), 1);

    // Mended, then broken again: the box comes back.
    WriteBytes(SettingsPath(), good);
    h.Refresh();
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("Ready"));
    EXPECT_TRUE(Find<ToggleSwitch>(h.Window, "RecordToggle")->isEnabled());
    // "[]" is valid JSON but not an object, and it counts as broken too. The second warning shows
    // that the Ready state in between made the window forget the first.
    WriteBytes(SettingsPath(), "[]");
    h.Refresh();
    EXPECT_EQ(h.Warnings().size(), 2);
}

TEST_F(ActivityWindowEndToEndTest, WithoutActivityDataTurningRecordingOnCreatesTheSettings) {
    // Removes the settings along with the database, so the window finds neither.
    QDir(Ws() + "/.kavel/activity").removeRecursively();
    ActivityWindowHarness h;
    h.Open(h.RealComposition(), Ws());
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("No data"));
    EXPECT_EQ(List(h.Window)->model()->rowCount(), 0);
    auto* toggle = Find<ToggleSwitch>(h.Window, "RecordToggle");
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(h.Warnings(), QStringList{QStringLiteral(
                                "No activity data yet. settings.json is not present; built-in defaults are used. "
                                "Changing Record activity will create settings.json.")});

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return h.TextOf("RecordStateText") == QStringLiteral("On") && !h.Window->IsReloading(); }));
    EXPECT_TRUE(ParseObject(ReadBytes(SettingsPath())).value(QStringLiteral("enabled")).toBool());
    // The new file holds the whole set of settings, not just the key that was switched.
    EXPECT_EQ(KeysInOrder(ReadBytes(SettingsPath())).size(), 11);
    // The state moves from "No data" to "No DB" because the settings now exist while the database
    // still does not.
    EXPECT_EQ(h.TextOf("StateText"), QStringLiteral("No DB"));
}

TEST_F(ActivityWindowEndToEndTest, TheOpenerShowsTheWindowModallyOverItsOwner) {
    QWidget owner;
    owner.show();
    // "ws " (this workspace's .kavel) beside "ws" (a plain folder): the window reads "ws ".
    const QString spaced = Ws() + "/ws ";
    ASSERT_TRUE(QDir().mkpath(Ws() + "/ws"));
    ASSERT_TRUE(QDir().mkpath(spaced));
    // The arguments go to the program as a list, without a shell, so the blank at the end of the
    // path needs no quoting.
    ASSERT_EQ(kavel::test::RunProgram("/bin/cp", {"-a", (Ws() + "/.kavel").toStdString(), spaced.toStdString()}).exitCode, 0);
    WorkspaceWindowOpener opener;
    QFuture<void> closed = opener.OpenActivityWindowAsync(&owner, spaced);
    // The window is looked up among the owner's children, so the opener must have created it with
    // that parent by the time the call returns.
    auto* window = owner.findChild<ActivityWindow*>();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(WaitUntil([&] { return !window->IsReloading(); }));
    EXPECT_EQ(Find<QLabel>(window, "WorkspacePathText")->text(), spaced);
    EXPECT_EQ(Find<QLabel>(window, "StateText")->text(), QStringLiteral("Ready"));
    // The future stands for the life of the window: it stays pending while the window is open and
    // finishes after close(). The window pointer is not used again after that.
    EXPECT_FALSE(closed.isFinished());
    window->close();
    EXPECT_TRUE(test::WaitFinished(closed, 5000));
}

} // namespace
} // namespace kavel::gui
