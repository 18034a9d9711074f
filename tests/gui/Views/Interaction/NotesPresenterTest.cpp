/*
 * Drives a presenter that loads a snapshot's note into a plain text editor, and checks the text
 * the editor ends up with. Notes are real files below .kavel/snapshots in a temporary workspace,
 * and a service subclass can delay or fail a load, so that late and overlapping results can be
 * forced. Each selection change returns a future; a test waits for it and then reads the editor,
 * which is the state that successive requests compete for.
 */
#include "gui/Views/Interaction/NotesPresenter.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <filesystem>
#include <QTest>

#include "gui/Services/BackgroundTask.h"
#include "gui/Services/SnapshotNotesService.h"
#include "gui/Services/WorkspaceSnapshotIndexService.h"
#include "tests/gui/Shell/ShellTestSupport.h"
#include "tests/gui/Views/Interaction/FilesTabTestSupport.h"
#include "tests/gui/support/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kavel::gui::test {
namespace {

using kavel::test::TempDir;
using kavel::test::WriteFile;

// The item's space stays "main" even where a test reads from "work", so the folder that is read
// follows the arguments of the call and not the item.
SnapshotListItem Item(const QString& id, const QString& space = "main") {
    return SnapshotListItem(space, id, 1, 0, "1.0", 0, 0);
}

// Notes that fail, or that arrive only after a delay, read from the disk like the real service.
class ScriptedNotesService : public SnapshotNotesService {
public:
    explicit ScriptedNotesService(const KavelGuiPathService* paths) : SnapshotNotesService(paths), m_paths(paths) {}
    QString FailWith;
    QHash<QString, int> DelayMs;

    // A scripted failure is decided before the delay is looked up. Otherwise delay, path and token
    // are copied into the background task, so changing DelayMs later does not affect a load
    // already started.
    QFuture<SnapshotNoteLoadResult> LoadNoteTextAsync(const QString& ws, const QString& space, const QString& id,
                                                      CancellationToken token) const override {
        if (!FailWith.isEmpty()) {
            return FailedFuture<SnapshotNoteLoadResult>(std::make_exception_ptr(IoError(FailWith.toStdString())));
        }
        // An id without an entry gives 0, which means no wait.
        const int delay = DelayMs.value(id);
        const QString path = m_paths->GetNotePath(ws, space, id);
        return RunInBackground([=] {
            QThread::msleep(static_cast<unsigned long>(delay));
            return LoadNoteTextCore(path, token);
        });
    }

private:
    const KavelGuiPathService* m_paths;
};

class NotesPresenterTest : public ::testing::Test {
protected:
    void PutNote(const std::string& space, const std::string& id, const std::string& text) {
        WriteFile(m_ws / (".kavel/snapshots/" + space + "/" + id + "/note.md"), text);
    }
    QString Ws() const { return QString::fromStdString(m_ws.Path()); }
    QString Shown() const { return m_editor.toPlainText(); }
    // Passes no combo space, so appSpace decides. The ASSERT only leaves this helper; the calling
    // test goes on after a timeout.
    void Update(const SnapshotListItem* item, const QString& appSpace = "main") {
        ASSERT_TRUE(WaitFinished(m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, appSpace, item)));
    }

    TempDir m_ws;
    KavelGuiPathService m_paths;
    ScriptedNotesService m_service{&m_paths};
    QPlainTextEdit m_editor;
    // Declared last because it takes pointers to the editor, the service and the paths: members
    // are built in this order and destroyed in reverse.
    NotesPresenter m_presenter{&m_editor, &m_service, &m_paths};
};

TEST_F(NotesPresenterTest, ShowsTheNoteReadOnlyAndEmptiesAtOnceWhenTheSelectionClears) {
    PutNote("main", "20260101-000000-aaaa", "hello");
    const auto item = Item("20260101-000000-aaaa");
    Update(&item, "  ");  // a blank space is "main"
    EXPECT_EQ(Shown(), "hello");
    EXPECT_TRUE(m_editor.isReadOnly());
    EXPECT_EQ(m_editor.lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Loading a note must leave no undo step that could bring back the text of an earlier
    // selection.
    EXPECT_FALSE(m_editor.document()->isUndoAvailable());
    EXPECT_EQ(m_editor.textCursor().position(), 0);

    m_service.DelayMs["slow"] = 300;
    PutNote("main", "slow", "late");
    const auto slow = Item("slow");
    auto pending = m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", &slow);
    // The future is dropped on purpose: the next line expects the editor to be empty as soon as
    // the call returns, while the load of "slow" is still pending.
    m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", nullptr);
    EXPECT_EQ(Shown(), "");
    ASSERT_TRUE(WaitFinished(pending));
    // 400 ms is longer than the 300 ms delay, so a late result would have reached the editor by
    // now.
    QTest::qWait(400);
    EXPECT_EQ(Shown(), "");

    // A snapshot without a note shows an empty text.
    const auto none = Item("20260101-000000-none");
    // Without this text the editor would be empty already and the check below would prove nothing.
    m_editor.setPlainText("old");
    Update(&none);
    EXPECT_EQ(Shown(), "");
}

// The requests go a, b, a. The last one needs 150 ms and b needs 300 ms, so b's result arrives
// after the answer that counts and must not replace it.
TEST_F(NotesPresenterTest, TheLatestRequestWinsAndAFailureIsShown) {
    PutNote("main", "a", "note A");
    PutNote("main", "b", "note B");
    m_service.DelayMs["a"] = 150;
    m_service.DelayMs["b"] = 300;
    const auto a = Item("a");
    const auto b = Item("b");
    m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", &a);
    m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", &b);
    auto last = m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, "main", &a);
    ASSERT_TRUE(WaitFinished(last));
    QTest::qWait(400);
    EXPECT_EQ(Shown(), "note A");

    m_service.FailWith = "boom";
    // Note b exists on the disk, but FailWith makes the load fail first, so the editor shows the
    // error's message in place of the note.
    Update(&b);
    EXPECT_EQ(Shown(), "(failed to read note.md: boom)");
}

TEST_F(NotesPresenterTest, ReadsOnlyNotesBelowTheSnapshotsFolder) {
    // The combo's space wins over the application's, which wins over "main".
    PutNote("work", "id1", "work note");
    PutNote("main", "id1", "main note");
    const auto item = Item("id1");
    // The blanks around "work" are trimmed before the folder is chosen.
    ASSERT_TRUE(WaitFinished(m_presenter.UpdateFromSelectionAsync(Ws(), QString(" work "), "main", &item)));
    EXPECT_EQ(Shown(), "work note");
    ASSERT_TRUE(WaitFinished(m_presenter.UpdateFromSelectionAsync(Ws(), QString(" "), "", &item)));
    EXPECT_EQ(Shown(), "main note");

    // A space named by a damaged current file, an id with a separator, a space folder that is a
    // link out of the workspace, or a note.md that is a link (even to another snapshot's note):
    // nothing is read.
    WriteFile(m_ws / "x/id1/note.md", "outside");
    // The targets hold real text, so an empty editor means that the read was refused. For example,
    // .kavel/snapshots/../../x/id1 comes down to x/id1, whose note says "outside".
    WriteFile(m_ws / "outside/id1/note.md", "linked");
    kavel::test::RunShell("ln -s " + kavel::test::Quote(m_ws / "outside") + " " +
                          kavel::test::Quote(m_ws / ".kavel/snapshots/linked"));
    std::filesystem::create_directories(m_ws / ".kavel/snapshots/main/id2");
    std::filesystem::create_symlink(m_ws / ".kavel/snapshots/main/id1/note.md", m_ws / ".kavel/snapshots/main/id2/note.md");
    const auto traversal = Item("../../x/id1");
    const auto linkedNote = Item("id2");
    for (const auto& [space, snapshot] :
         std::vector<std::pair<QString, const SnapshotListItem*>>{
             {"../../x", &item}, {"main", &traversal}, {"linked", &item}, {"main", &linkedNote}}) {
        // Put back in each round, since the empty text of the round before would satisfy the
        // check.
        m_editor.setPlainText("old");
        ASSERT_TRUE(WaitFinished(m_presenter.UpdateFromSelectionAsync(Ws(), std::nullopt, space, snapshot)));
        EXPECT_EQ(Shown(), "") << space.toStdString();
    }
}

TEST_F(NotesPresenterTest, SelectedTextIsLightGreyOnDarkBlueInBothThemes) {
    for (const AppThemeMode mode : {AppThemeMode::Dark, AppThemeMode::Light}) {
        ApplyMode(mode);
        m_editor.resize(300, 120);
        m_editor.show();
        // Wide letters give strokes with pixels in the full text colour; blended edge pixels would
        // not match exactly.
        NotesPresenter::SetEditorText(&m_editor, "MMMMMMMMMMMM WWWWWWWWWW");
        m_editor.selectAll();
        QTest::qWait(20);
        const QImage image = Grab(&m_editor);
        bool background = false;
        bool glyph = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Drops the alpha byte, so 0xFF0D1630 compares equal to 0x0D1630.
                const QRgb pixel = image.pixel(x, y) & 0xFFFFFF;
                background |= pixel == 0x0D1630;
                glyph |= pixel == 0xE6E8EB;
            }
        }
        EXPECT_TRUE(background);
        EXPECT_TRUE(glyph);
    }
    // The loop ends in Light, so Dark is applied again at the end.
    ApplyMode(AppThemeMode::Dark);
}

TEST(NotesPresenterArgumentsTest, MissingPartsAreNamed) {
    KavelGuiPathService paths;
    SnapshotNotesService service(&paths);
    QPlainTextEdit editor;
    // Returns the parameter name carried by the error, or an empty string when nothing is thrown,
    // so an argument that is not checked shows up as a mismatch.
    const auto named = [](auto make) -> std::string {
        try {
            make();
        } catch (const ArgumentNullError& e) {
            return e.ParamName();
        }
        return "";
    };
    EXPECT_EQ(named([&] { NotesPresenter(nullptr, &service, &paths); }), "editor");
    EXPECT_EQ(named([&] { NotesPresenter(&editor, nullptr, &paths); }), "service");
    EXPECT_EQ(named([&] { NotesPresenter(&editor, &service, nullptr); }), "paths");
}

} // namespace
} // namespace kavel::gui::test
